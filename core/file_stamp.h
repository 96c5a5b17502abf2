// What a reload compares to tell whether a file changed since the plug-in was loaded: whether it
// exists, its device and inode (a file replaced by a rename or a new link), its size and its
// modification time. Pure data; StampFile reads it with stat (links followed). Any thread.
#pragma once

#include <stdint.h>
#include <sys/types.h>
#include <wx/string.h>

struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modifiedNs = 0;

  bool operator==(const FileStamp& other) const {
    return exists == other.exists && device == other.device && inode == other.inode &&
           size == other.size && modifiedNs == other.modifiedNs;
  }
  bool operator!=(const FileStamp& other) const { return !(*this == other); }
};

FileStamp StampFile(const wxString& path);
