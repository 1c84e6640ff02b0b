#include "output_attributes.hpp"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace obj2qvr {

namespace {

// The extended attributes of a file: read through a descriptor, or through the
// path of one where the file may not be read.
struct AttributeSource {
  int fd = -1;
  std::string path;  // when not empty, the attributes are read through it
};

// The names of the file's extended attributes ("a\0b\0"); answers 0 or the
// error number. Asked again when the list grows between the two calls.
int listAttributes(const AttributeSource& source, std::string& names) {
  for (;;) {
    ssize_t size = source.path.empty() ? ::flistxattr(source.fd, nullptr, 0)
                                       : ::listxattr(source.path.c_str(), nullptr, 0);
    if (size < 0) {
      return errno;
    }
    names.resize(static_cast<std::size_t>(size));
    if (size == 0) {
      return 0;
    }
    size = source.path.empty() ? ::flistxattr(source.fd, names.data(), names.size())
                               : ::listxattr(source.path.c_str(), names.data(), names.size());
    if (size >= 0) {
      names.resize(static_cast<std::size_t>(size));
      return 0;
    }
    if (errno != ERANGE) {
      return errno;
    }
  }
}

int getAttribute(const AttributeSource& source, const char* name, std::string& value) {
  for (;;) {
    ssize_t size = source.path.empty() ? ::fgetxattr(source.fd, name, nullptr, 0)
                                       : ::getxattr(source.path.c_str(), name, nullptr, 0);
    if (size < 0) {
      return errno;
    }
    value.resize(static_cast<std::size_t>(size));
    size = source.path.empty() ? ::fgetxattr(source.fd, name, value.data(), value.size())
                               : ::getxattr(source.path.c_str(), name, value.data(), value.size());
    if (size >= 0) {
      value.resize(static_cast<std::size_t>(size));
      return 0;
    }
    if (errno != ERANGE) {
      return errno;
    }
  }
}

// Whether the names list ("a\0b\0") holds `name`.
bool listHolds(std::string_view names, std::string_view name) {
  for (std::size_t at = 0; at < names.size();) {
    const std::size_t end = names.find('\0', at);
    if (names.substr(at, end - at) == name) {
      return true;
    }
    at = end == std::string_view::npos ? names.size() : end + 1;
  }
  return false;
}

// The attributes in the "system." namespace are the file's access control
// lists (POSIX ACLs, and NFSv4 and CIFS ones where the file system has them):
// without them the new file could be more open than the old one.
bool isAccessRule(std::string_view name) { return name.starts_with("system."); }

// The file capabilities are not carried over, as the set-user-ID bits are
// not: they would give the new content privileges. (The system takes them
// from a file at its first write anyway, and a user who may not set them
// would only be warned.)
bool isPrivilege(std::string_view name) { return name == "security.capability"; }

// Gives the new file `fd` the extended attributes of `old_name` in `folder`, and
// takes from it the access control list that its folder's default ACL gave it
// and the old file lacks. Answers the error of an access control list that
// could not be carried over; every other attribute that could not be is listed
// in `uncopied`.
int copyAttributes(int fd, int folder, const std::string& old_name,
                   std::vector<UncopiedAttribute>& uncopied) {
  AttributeSource old;
  old.fd = ::openat(folder, old_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (old.fd < 0 && errno != ENOENT) {
    // A file that may be written but not read: its attributes through its path
    // in /proc, which an O_PATH descriptor stands for.
    const int error = errno;
    old.fd = ::openat(folder, old_name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (old.fd >= 0 && !procIsMounted()) {
      ::close(old.fd);
      return error;
    }
    old.path = old.fd >= 0 ? descriptorPath(old.fd) : std::string();
  }
  if (old.fd < 0) {
    return errno == ENOENT ? 0 : errno;  // gone meanwhile: nothing to carry over
  }
  std::string old_names;
  std::string new_names;
  int error = listAttributes(old, old_names);
  if (error == ENOTSUP) {
    error = 0;
    old_names.clear();
  }
  if (error == 0) {
    error = listAttributes(AttributeSource{fd, {}}, new_names);
    if (error == ENOTSUP) {
      error = 0;
      new_names.clear();
    }
  }
  std::string value;
  std::string present;
  for (std::size_t at = 0; error == 0 && at < old_names.size();
       at += std::strlen(old_names.c_str() + at) + 1) {
    const char* name = old_names.c_str() + at;
    if (isPrivilege(name)) {
      continue;
    }
    int failed = getAttribute(old, name, value);
    if (failed == ENODATA) {
      continue;  // removed meanwhile
    }
    if (failed == 0 && listHolds(new_names, name) &&
        getAttribute(AttributeSource{fd, {}}, name, present) == 0 && present == value) {
      continue;  // the new file has it already (a security label given to every new file)
    }
    if (failed == 0 && ::fsetxattr(fd, name, value.data(), value.size(), 0) != 0) {
      failed = errno;
    }
    if (failed != 0) {
      if (isAccessRule(name)) {
        error = failed;
      } else {
        uncopied.push_back({name, failed});
      }
    }
  }
  for (std::size_t at = 0; error == 0 && at < new_names.size();
       at += std::strlen(new_names.c_str() + at) + 1) {
    const char* name = new_names.c_str() + at;
    if (isAccessRule(name) && !listHolds(old_names, name) && ::fremovexattr(fd, name) != 0 &&
        errno != ENODATA) {
      error = errno;
    }
  }
  ::close(old.fd);
  return error;
}

}  // namespace

OutputError keepAccessRules(PlacedFile& file, const std::string& old_name, const struct stat& old) {
  if (int error = copyAttributes(file.fd, file.folder, old_name, file.uncopied); error != 0) {
    return {error, OutputStep::AccessRules, 0};
  }
  struct stat status {};
  if (::fchmod(file.fd, old.st_mode & 0777) != 0 || ::fstat(file.fd, &status) != 0) {
    return {errno, OutputStep::Open, 0};
  }
  if ((status.st_uid != old.st_uid || status.st_gid != old.st_gid) &&
      ::fchown(file.fd, old.st_uid, old.st_gid) != 0) {
    [[maybe_unused]] int ignored = ::fchown(file.fd, static_cast<uid_t>(-1), old.st_gid);
  }
  return {};
}

}  // namespace obj2qvr
