/*
 * Fills a FileStamp from stat; a path stat cannot read gives the default stamp, with exists false.
 */
#include "core/file_stamp.h"

#include <sys/stat.h>

FileStamp StampFile(const wxString& path) {
  FileStamp stamp;
  struct stat info;
  if (stat(path.fn_str(), &info) != 0) {
    return stamp;
  }
  stamp.exists = true;
  stamp.device = info.st_dev;
  stamp.inode = info.st_ino;
  stamp.size = info.st_size;
  // For example, 2 s and 5 ns gives 2000000005.
  stamp.modifiedNs = int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
  return stamp;
}
