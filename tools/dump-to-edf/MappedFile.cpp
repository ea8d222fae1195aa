// MappedFile.cpp: a dump file mapped read-only, and the failure the passes report with.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/dump-to-edf/ExportChannel.h"

namespace dump2edf {

// Does not return: the Failure thrown carries the exit status and the message, so code after a
// call to it can count on the condition it checked.
void Fail(ExitStatus status, const std::string& message) { throw Failure{status, message}; }

std::string ChannelText(const DumpName& n) {
  return "channel " + std::to_string(n.id) + " (" + n.name + ")";
}

MappedFile::MappedFile(const std::string& path) {
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) Fail(kExitNotFound, "cannot open " + path + ": " + std::strerror(errno));
  struct stat st;
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    // A constructor that throws gets no destructor call, so the descriptor is closed by hand
    // before failing.
    close(fd_);
    Fail(kExitNotFound, path + " is not a regular file");
  }
  size_ = std::size_t(st.st_size);
  // mmap refuses a length of 0, so an empty file is opened but not mapped.
  if (size_ > 0) {
    void* p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (p == MAP_FAILED) {
      close(fd_);
      Fail(kExitNotFound, "cannot read " + path + ": " + std::strerror(errno));
    }
    madvise(p, size_, MADV_SEQUENTIAL);
    data_ = static_cast<const char*>(p);
  }
}

// The budget is shared by the calls: with 100 bytes left, a file of 60 takes its share, and one of
// 50 after it is passed over whole, leaving 40.
void MappedFile::Populate(std::size_t& budget) {
  if (!data_ || size_ > budget) return;
  budget -= size_;
#ifdef MADV_POPULATE_READ
  madvise(const_cast<char*>(data_), size_, MADV_POPULATE_READ);  // a hint: failure is harmless
#endif
}

MappedFile::~MappedFile() {
  if (data_) munmap(const_cast<char*>(data_), size_);
  close(fd_);
}

}  // namespace dump2edf
