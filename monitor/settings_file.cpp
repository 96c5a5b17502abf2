#include "monitor/settings_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

SettingsReading Refused(const std::string& problem) {
  return {true, problem};
}

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) {
    return "a directory";
  }
  if (S_ISFIFO(mode)) {
    return "a FIFO";
  }
  if (S_ISCHR(mode)) {
    return "a character device";
  }
  if (S_ISBLK(mode)) {
    return "a block device";
  }
  if (S_ISSOCK(mode)) {
    return "a socket";
  }
  return "not a regular file";
}

// An attribute value as a log line may show it: quoted, control bytes, quotes and backslashes
// escaped, long values cut.
std::string Quoted(const std::string& value) {
  const size_t kShown = 40;
  std::string quoted = "\"";
  for (size_t i = 0; i < value.size() && i < kShown; ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\x%02X", c);
      quoted += escaped;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  quoted += value.size() > kShown ? "\"..." : "\"";
  return quoted;
}

// An upper bound of the number of elements TinyXML can make of `text`: every '<' that is not an
// end tag, a comment, a declaration or other markup may start one.
int ElementTags(const std::string& text) {
  int tags = 0;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '<' && text[i + 1] != '/' && text[i + 1] != '!' && text[i + 1] != '?') {
      ++tags;
    }
  }
  return tags;
}

// TinyXML's file loading turns CR LF and lone CR into LF before it parses; so does this.
std::string NormalizeNewlines(const std::string& content) {
  std::string text;
  text.reserve(content.size());
  for (size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\r') {
      text += '\n';
      if (i + 1 < content.size() && content[i + 1] == '\n') {
        ++i;
      }
    } else {
      text += content[i];
    }
  }
  return text;
}

// Reads a decimal number from the start of `value` as "%d" does (leading white space and a
// sign allowed), but within int's range only: a number out of range is no number at all, where
// "%d" would wrap it ("4294967296" to 0, which would turn throttling off). `consumed` receives how
// many characters the number took. False when no number in range starts the value.
bool ReadLeadingInt(const char* value, int* number, size_t* consumed) {
  const char* p = value;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
    ++p;
  }
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') {
    ++p;
  }
  if (*p < '0' || *p > '9') {
    return false;
  }
  // The magnitude is gathered in a wider type and stops growing once it is past any int.
  const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
  long long magnitude = 0;
  bool inRange = true;
  for (; *p >= '0' && *p <= '9'; ++p) {
    magnitude = magnitude * 10 + (*p - '0');
    if (magnitude > limit) {
      inRange = false;
      magnitude = limit;
    }
  }
  if (!inRange) {
    return false;
  }
  *number = static_cast<int>(negative ? -magnitude : magnitude);
  *consumed = static_cast<size_t>(p - value);
  return true;
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name `path` finally stands for, symbolic links followed (as many as the kernel follows).
// A name that does not exist (yet) is its own answer. False on a loop, an unreadable link, or a
// link owned by anyone but root or this process's user: whoever may create a link next to the
// executable must not make the service overwrite a file of their choosing.
bool FollowLinks(std::string path, std::string* target) {
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat status;
    if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
      *target = path;
      return true;
    }
    if (status.st_uid != 0 && status.st_uid != geteuid()) {
      return false;
    }
    std::string link(PATH_MAX, '\0');
    ssize_t length = readlink(path.c_str(), link.data(), link.size());
    if (length <= 0 || static_cast<size_t>(length) >= link.size()) {
      return false;
    }
    link.resize(static_cast<size_t>(length));
    path = link[0] == '/' ? link : DirectoryOf(path) + "/" + link;
  }
  return false;
}

}  // namespace

SettingsReading ParseSettings(const std::string& content) {
  if (content.empty()) {
    return Refused("is empty");
  }
  const std::string text = NormalizeNewlines(content);
  if (ElementTags(text) > kMaxSettingsElements) {
    return Refused("has more than " + std::to_string(kMaxSettingsElements) + " elements");
  }
  TiXmlDocument document;
  document.Parse(text.c_str());
  if (document.Error()) {
    std::string where;  // unknown when the text ended too early
    if (document.ErrorRow() > 0) {
      where = "line " + std::to_string(document.ErrorRow()) + ", column " +
              std::to_string(document.ErrorCol()) + ": ";
    }
    return Refused("is not well-formed XML (" + where + document.ErrorDesc() + ")");
  }
  const TiXmlElement* root = document.FirstChildElement();
  if (root == nullptr) {
    return Refused("has no element");
  }
  const TiXmlElement* memory = root->FirstChildElement("Memory");
  if (memory == nullptr) {
    return Refused("has no Memory element in its first element");
  }
  const char* value = memory->Attribute("Throttling");
  if (value == nullptr) {
    return Refused("has no Throttling attribute in its Memory element");
  }
  int number = 0;
  size_t consumed = 0;
  if (!ReadLeadingInt(value, &number, &consumed)) {
    return Refused("has Throttling=" + Quoted(value) + ", which is not a number");
  }
  SettingsReading reading{number != 0, ""};
  if (value[consumed] != '\0') {
    reading.problem = "has Throttling=" + Quoted(value) + ", read as " + std::to_string(number);
  }
  return reading;
}

namespace {

// Reads the content of the file at `path` into `out`: the reading is a refusal when the file
// may not or cannot be read, and empty when `out` holds the file (or nothing was there:
// `*exists` false).
SettingsReading ReadSettingsContent(const std::string& path, std::string* out, bool* exists) {
  *exists = true;
  // Never blocks: a FIFO opens at once without a writer, and is refused below.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) {
      *exists = false;
      return {};  // the first start creates it
    }
    return Refused(std::string("cannot be opened: ") + strerror(errno));
  }
  struct stat status;
  if (fstat(fd, &status) != 0) {
    SettingsReading reading = Refused(std::string("cannot be examined: ") + strerror(errno));
    close(fd);
    return reading;
  }
  if (!S_ISREG(status.st_mode)) {
    close(fd);
    return Refused(std::string("is ") + KindOf(status.st_mode) + ", not a regular file");
  }
  const std::string tooLarge =
      "is larger than the " + std::to_string(kMaxSettingsBytes) + " bytes a settings file may have";
  if (status.st_size > static_cast<off_t>(kMaxSettingsBytes)) {
    close(fd);
    return Refused(tooLarge);
  }
  // One byte more than allowed tells a file that grew since fstat.
  std::string content(kMaxSettingsBytes + 1, '\0');
  size_t length = 0;
  while (length < content.size()) {
    ssize_t got = read(fd, content.data() + length, content.size() - length);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      SettingsReading reading = Refused(std::string("cannot be read: ") + strerror(errno));
      close(fd);
      return reading;
    }
    if (got == 0) {
      break;
    }
    length += static_cast<size_t>(got);
  }
  close(fd);
  if (length > kMaxSettingsBytes) {
    return Refused(tooLarge);
  }
  content.resize(length);
  *out = std::move(content);
  return {};
}

}  // namespace

SettingsReading ReadSettingsFile(const std::string& path) {
  std::string content;
  bool exists = false;
  SettingsReading reading = ReadSettingsContent(path, &content, &exists);
  if (!reading.problem.empty() || !exists) {
    return reading;
  }
  return ParseSettings(content);
}

std::string FileForm(const TiXmlDocument& document) {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&buffer, &size);
  if (stream == nullptr) {
    return std::string();
  }
  document.SaveFile(stream);
  fclose(stream);
  std::string text(buffer, size);
  free(buffer);
  return text;
}

SettingsPreview PreviewSettingsRewrite(const TiXmlDocument& document, const std::string& path) {
  SettingsPreview preview;
  std::string content;
  preview.reading = ReadSettingsContent(path, &content, &preview.exists);
  if (preview.reading.problem.empty() && preview.exists) {
    preview.reading = ParseSettings(content);
  }
  preview.rewrite = FileForm(document);
  preview.changes = !preview.exists || content != preview.rewrite;
  std::string target;
  if (!FollowLinks(path, &target)) {
    preview.rewriteProblem =
        "is a symbolic link that is not owned by root or this user, loops or cannot be read";
    return preview;
  }
  struct stat existing;
  if (lstat(target.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
    preview.rewriteProblem = "is not a regular file";
    return preview;
  }
  // access() also answers for a read-only file system (or one a sandbox made read-only).
  const std::string directory = DirectoryOf(target);
  if (access(directory.c_str(), W_OK | X_OK) != 0) {
    preview.rewriteProblem =
        "lies in " + directory + ", where no file can be created (" + strerror(errno) + ")";
  }
  return preview;
}

std::string KeepRejectedSettings(const std::string& path) {
  std::string content;
  bool exists = false;
  std::string target;
  struct stat original;
  if (!ReadSettingsContent(path, &content, &exists).problem.empty() || !exists ||
      !FollowLinks(path, &target) || stat(target.c_str(), &original) != 0) {
    return std::string();
  }
  const std::string kept = target + ".rejected";
  const std::string directory = DirectoryOf(target);
  std::string temporary =
      directory + (directory == "/" ? "" : "/") + "." + BaseNameOf(kept) + ".XXXXXX";
  int fd = mkstemp(temporary.data());
  if (fd < 0) {
    return std::string();
  }
  bool written = fchmod(fd, original.st_mode & 0666) == 0;
  for (size_t done = 0; written && done < content.size();) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    written = n > 0;
    done += n > 0 ? static_cast<size_t>(n) : 0;
  }
  written = written && fsync(fd) == 0;
  written = close(fd) == 0 && written;
  if (!written || rename(temporary.c_str(), kept.c_str()) != 0) {
    unlink(temporary.c_str());
    return std::string();
  }
  return kept;
}

bool SaveDocumentAtomically(const TiXmlDocument& document, const std::string& path) {
  std::string target;
  if (!FollowLinks(path, &target)) {
    return false;
  }
  struct stat existing;
  const bool exists = lstat(target.c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) {
    return false;  // never put a file in the place of a directory, a device or a FIFO
  }
  const std::string directory = DirectoryOf(target);
  std::string temporary =
      directory + (directory == "/" ? "" : "/") + "." + BaseNameOf(target) + ".XXXXXX";
  int fd = mkstemp(temporary.data());
  if (fd < 0) {
    return false;
  }
  // The replacement keeps the owner, group and mode of the file it replaces (owner first:
  // changing it clears set-ID bits).
  bool ready = true;
  if (exists) {
    struct stat created;
    if (fstat(fd, &created) != 0 ||
        ((created.st_uid != existing.st_uid || created.st_gid != existing.st_gid) &&
         fchown(fd, existing.st_uid, existing.st_gid) != 0)) {
      ready = false;
    }
    ready = ready && fchmod(fd, existing.st_mode & 07777) == 0;
  } else {
    ready = fchmod(fd, 0644) == 0;
  }
  FILE* file = ready ? fdopen(fd, "w") : nullptr;
  if (file == nullptr) {
    close(fd);
    unlink(temporary.c_str());
    return false;
  }
  bool written = document.SaveFile(file) && fflush(file) == 0 && fsync(fd) == 0;
  written = fclose(file) == 0 && written;
  if (!written || rename(temporary.c_str(), target.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  // The rename itself reaches the disk with the directory.
  int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}
