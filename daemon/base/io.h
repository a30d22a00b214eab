// Thin wrappers over the system calls the daemon's outputs and spool use:
// complete writes, output paths opened without waiting, a program run
// without a shell, folder listings, folders handed to the daemon's user.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vd::io {

// Writes all n bytes, continuing after partial writes and EINTR; to a
// socket with send(MSG_NOSIGNAL), so a peer gone raises no SIGPIPE. false
// with errno set on failure.
bool write_all_fd(int fd, const char* p, std::size_t n, bool socket = false);

// Writes all n bytes at offset off. false with errno set on failure.
bool pwrite_all(int fd, const char* p, std::size_t n, std::int64_t off);

// Reads up to n bytes at off: the count, 0 at the end, -1 with errno set.
ssize_t pread_some(int fd, char* p, std::size_t n, std::int64_t off);

// Opens an output path for writing (created 0644 when missing) without
// waiting for a device or pipe to become ready; writes to it then block as
// usual. -1 with errno set on failure.
int open_output(const std::string& path, int extra_flags);

// True when prog is an executable file in a folder of PATH.
bool on_path(const char* prog);

// Runs argv[0] (looked up in PATH, no shell) with standard input from
// /dev/null and waits for it. The first 2 KiB of what it writes to
// standard output and error go to out. 0 when it ran and exited 0;
// otherwise why says what happened, naming the program as label.
int run_program(const std::vector<std::string>& argv, const std::string& label, std::string& why);

// Calls f with every entry name of dir but "." and "..". false when the
// folder cannot be opened.
bool for_each_entry(const std::string& dir, const std::function<void(const char*)>& f);

// The folder at path gets owner uid, group gid and mode; a link is not
// followed, and anything but a folder is refused. false with err set.
bool hand_over_folder(const std::string& path, uid_t uid, gid_t gid, mode_t mode, std::string& err);
// Every regular file directly inside the folder at path gets owner uid,
// group gid and mode (links and other entries are left alone; a file that
// has them already costs one stat). false with err set at the first failure.
bool hand_over_files(const std::string& path, uid_t uid, gid_t gid, mode_t mode, std::string& err);

// Closes fd when it is open and marks it closed.
void close_fd(int& fd);

}  // namespace vd::io
