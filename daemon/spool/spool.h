// Spool area of the daemon: job file names, the file specification rule the
// client's file layer imposes on them, durable file operations, and the
// resolution of profile paths that arrive upper-cased.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "wire/field_text.h"

namespace vd {

// Longest file name the daemon puts below the spool folder
// ("upload/" + upload name); used by the start-up check.
inline constexpr std::size_t kLongestSpoolTail = 24;
inline constexpr std::size_t kMaxSpecLength = 131;  // a file specification is under 132
// Job files up to this size are kept in the store as well, so that the
// commit that stores the job makes its data durable with it (one flush).
inline constexpr std::int64_t kSmallJobBytes = 16384;

// True when path is a file specification the client's file layer accepts:
// absolute, components of letters, digits and "-._" joined by '/', each at
// most 30 characters, the whole at most kMaxSpecLength. why names the fault.
bool spool_path_ok(std::string_view path, std::string& why);

// Creates dir and its parents (mode 0755), each new one made durable by a
// sync of its parent. false with errno set on failure.
bool make_dirs(const std::string& dir);

// fsync of a directory, so that a rename or unlink inside it is durable.
bool sync_dir(const std::string& dir);

// The spool file of a job: <spool>/j<id, 4 digits>.plt.
std::string job_file_path(const std::string& spool, int id);

// Resolves a profile path (plotter com line, tape device, directory
// pathname, message com line) that the console upper-cased: the path as
// stored when it exists, else folded to lower case when that exists; for a
// file that does not exist yet, the form whose parent folder exists (stored
// form first). Returns "" when neither form is usable. Trailing blanks and
// NULs are dropped first.
std::string resolve_profile_path(std::string_view stored);

// True when the file at path can be a job's: not empty, its first byte a
// plot file's (0xF3, 0x01 or 0xE2, the rule the client applies before an
// upload). bytes gets its size; why says what is wrong.
bool plot_file_ok(const std::string& path, std::int64_t& bytes, std::string& why);
// plot_file_ok through one open, which also reads the whole file into data
// when it holds at most small bytes (data left empty otherwise).
bool read_plot_file(const std::string& path, std::int64_t small, std::int64_t& bytes, std::string& data,
                    std::string& why);

// The protocol's fixed-field text rule under the name the despooler uses.
using pqw::field_text;

}  // namespace vd
