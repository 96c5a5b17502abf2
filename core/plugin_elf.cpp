// Reading a plug-in's ELF headers and dynamic symbols without loading it.
#include "core/plugin_elf.h"

#include <errno.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tiloserver/tilo_plugin.h"

namespace {

// Closes what it holds when it goes.
struct OpenElf {
  // -1 and null mean nothing is held, so the destructor frees only what Open got as far as.
  int fd = -1;
  Elf* elf = nullptr;
  // The Elf handle is ended before its descriptor is closed, because libelf reads from that
  // descriptor.
  ~OpenElf() {
    if (elf != nullptr) {
      elf_end(elf);
    }
    if (fd >= 0) {
      close(fd);
    }
  }
};

// Opens `path` for libelf; an empty answer when it could, otherwise why not.
std::string Open(const std::string& path, OpenElf& file) {
  // elf_version must be called before any other libelf call; EV_NONE means the library cannot
  // handle the current ELF version.
  if (elf_version(EV_CURRENT) == EV_NONE) {
    return std::string("cannot be read: libelf is out of date (") + elf_errmsg(-1) + ")";
  }
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  file.fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (file.fd < 0) {
    return std::string("cannot be opened (") + strerror(errno) + ")";
  }
  struct stat info;
  // fstat on the descriptor checks the file actually opened, so a FIFO or device is refused before
  // libelf reads from it.
  if (fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return "is not a regular file";
  }
  file.elf = elf_begin(file.fd, ELF_C_READ, nullptr);
  // elf_kind also rejects archives, which elf_begin accepts.
  if (file.elf == nullptr || elf_kind(file.elf) != ELF_K_ELF) {
    return "is not an ELF file";
  }
  return std::string();
}

const char* ClassName(unsigned char elfClass) {
  return elfClass == ELFCLASS32 ? "32-bit" : elfClass == ELFCLASS64 ? "64-bit" : "unknown-class";
}

// The identity of the running executable, which every plug-in must share: class, byte order,
// machine. Read once.
struct Identity {
  bool known = false;
  unsigned char elfClass = ELFCLASSNONE;
  unsigned char data = ELFDATANONE;
  GElf_Half machine = EM_NONE;
};

// The static is initialised once, safely across threads; if /proc/self/exe cannot be read, known
// stays false and InspectPluginElf skips the class, byte order and machine checks.
const Identity& OwnIdentity() {
  static const Identity identity = [] {
    Identity own;
    OpenElf self;
    GElf_Ehdr header;
    if (Open("/proc/self/exe", self).empty() && gelf_getehdr(self.elf, &header) != nullptr) {
      own.known = true;
      own.elfClass = header.e_ident[EI_CLASS];
      own.data = header.e_ident[EI_DATA];
      own.machine = header.e_machine;
    }
    return own;
  }();
  return identity;
}

// Reads `size` bytes at the address of `symbol` from the section that holds them (in the file's
// byte order, which is this machine's). False for data that exists only in memory (.bss) or lies
// elsewhere.
bool ReadBytes(Elf* elf, const GElf_Sym& symbol, void* out, size_t size) {
  // The section must be PROGBITS (a NOBITS one has no file bytes) and cover the whole range: with
  // sh_addr 0x4000 and sh_size 0x100, a 4-byte symbol at 0x40F8 gives offset 0xF8 and fits, a
  // 12-byte one does not.
  Elf_Scn* section = elf_getscn(elf, symbol.st_shndx);
  GElf_Shdr header;
  if (section == nullptr || gelf_getshdr(section, &header) == nullptr ||
      header.sh_type != SHT_PROGBITS || symbol.st_value < header.sh_addr ||
      symbol.st_value + size > header.sh_addr + header.sh_size) {
    return false;
  }
  const GElf_Addr offset = symbol.st_value - header.sh_addr;
  // A section's data can come in several pieces, each at its own d_off; the bytes are copied only
  // when one piece holds the whole range.
  for (Elf_Data* data = elf_getdata(section, nullptr); data != nullptr;
       data = elf_getdata(section, data)) {
    const GElf_Addr begin = static_cast<GElf_Addr>(data->d_off);
    if (data->d_buf != nullptr && offset >= begin && offset + size <= begin + data->d_size) {
      memcpy(out, static_cast<const char*>(data->d_buf) + (offset - begin), size);
      return true;
    }
  }
  return false;
}

bool ReadValue(Elf* elf, const GElf_Sym& symbol, uint32_t* value) {
  // The four bytes are copied as they lie, with no byte swap.
  return ReadBytes(elf, symbol, value, sizeof *value);
}

// A declaration of settings keys: a NUL-terminated text of at most 64 KiB.
bool ReadText(Elf* elf, const GElf_Sym& symbol, std::string* text) {
  // The size is checked before the buffer is allocated; a zero-size or larger symbol counts as
  // unreadable.
  if (symbol.st_size == 0 || symbol.st_size > 65536) {
    return false;
  }
  std::string bytes(symbol.st_size, '\0');
  if (!ReadBytes(elf, symbol, bytes.data(), bytes.size())) {
    return false;
  }
  *text = bytes.substr(0, bytes.find('\0'));
  return true;
}

}  // namespace

// Each check returns at the first problem, so a report with a problem has no symbol flags set.
PluginElfReport InspectPluginElf(const std::string& path) {
  PluginElfReport report;
  OpenElf file;
  report.problem = Open(path, file);
  if (!report.problem.empty()) {
    return report;
  }
  // The identification bytes first: the rest of the header is laid out by the class.
  const char* ident = elf_getident(file.elf, nullptr);
  if (ident == nullptr) {
    report.problem = "is not an ELF file (no identification)";
    return report;
  }
  const unsigned char elfClass = static_cast<unsigned char>(ident[EI_CLASS]);
  const Identity& own = OwnIdentity();
  if (own.known && elfClass != own.elfClass) {
    report.problem = std::string("is a ") + ClassName(elfClass) +
                     " ELF file; this machine's service loads " + ClassName(own.elfClass) + " ones";
    return report;
  }
  if (own.known && static_cast<unsigned char>(ident[EI_DATA]) != own.data) {
    report.problem = "is an ELF file of the other byte order";
    return report;
  }
  GElf_Ehdr header;
  if (gelf_getehdr(file.elf, &header) == nullptr) {
    report.problem = "is not an ELF file (no readable header)";
    return report;
  }
  if (own.known && header.e_machine != own.machine) {
    report.problem = "is an ELF file for another machine (e_machine " +
                     std::to_string(header.e_machine) + ", this one " +
                     std::to_string(own.machine) + ")";
    return report;
  }
  // Only shared objects may be loaded; a plain executable or relocatable object is refused.
  if (header.e_type != ET_DYN) {
    report.problem =
        "is an ELF file but not a shared object (type " + std::to_string(header.e_type) + ")";
    return report;
  }
  bool symbolTable = false;
  for (Elf_Scn* section = elf_nextscn(file.elf, nullptr); section != nullptr;
       section = elf_nextscn(file.elf, section)) {
    GElf_Shdr sectionHeader;
    if (gelf_getshdr(section, &sectionHeader) == nullptr || sectionHeader.sh_type != SHT_DYNSYM ||
        sectionHeader.sh_entsize == 0) {
      continue;
    }
    Elf_Data* data = elf_getdata(section, nullptr);
    if (data == nullptr) {
      continue;
    }
    symbolTable = true;
    const size_t count = sectionHeader.sh_size / sectionHeader.sh_entsize;
    for (size_t i = 0; i < count; ++i) {
      GElf_Sym symbol;
      if (gelf_getsym(data, static_cast<int>(i), &symbol) == nullptr ||
          symbol.st_shndx == SHN_UNDEF) {
        continue;  // an import, not an export
      }
      const int binding = GELF_ST_BIND(symbol.st_info);
      if (binding != STB_GLOBAL && binding != STB_WEAK) {
        continue;
      }
      // sh_link of a dynamic symbol section names its string table.
      const char* name = elf_strptr(file.elf, sectionHeader.sh_link, symbol.st_name);
      if (name == nullptr) {
        continue;
      }
      const int type = GELF_ST_TYPE(symbol.st_info);
      // Load may be a plain function or a GNU indirect function; a symbol of the right name but
      // another type is ignored.
      if (strcmp(name, TILO_SYMBOL_LOAD) == 0 && (type == STT_FUNC || type == STT_GNU_IFUNC)) {
        report.exportsLoad = true;
      } else if (strcmp(name, TILO_SYMBOL_SDK_VERSION) == 0 && type == STT_OBJECT) {
        report.exportsSdkVersion = true;
        // The export is recorded even when its value cannot be read, which sdkVersionKnown then
        // tells apart.
        report.sdkVersionKnown = ReadValue(file.elf, symbol, &report.sdkVersion);
      } else if (strcmp(name, TILO_SYMBOL_SETTINGS_KEYS) == 0 && type == STT_OBJECT) {
        report.declaresSettings = ReadText(file.elf, symbol, &report.settingsKeys);
      }
    }
  }
  // A shared object whose only dynamic symbol sections are unreadable or have entry size 0 is
  // reported here too.
  if (!symbolTable) {
    report.problem = "is a shared object without a dynamic symbol table";
  }
  return report;
}
