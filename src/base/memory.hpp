// The C library's allocator settings that must be given before a program
// starts. Blocks of pictures and of whole-image JPEG coefficients are large
// (tens of MiB) and mapped for themselves (see Pool::shared): on transparent
// huge pages one fault maps 2 MiB instead of 4 KiB, and most of the time of a
// preview of a large photo went to those faults. The C library asks for them when
// GLIBC_TUNABLES says so, and reads that variable only as a program starts:
// the program re-executes itself once with it set, then puts the variable
// back as it was so that no program it starts inherits the setting.
#pragma once
#include <optional>
#include <string>

namespace base {

inline constexpr const char* kTunablesVariable = "GLIBC_TUNABLES";
inline constexpr const char* kHugePagesTunable = "glibc.malloc.hugetlb=1";

// The value GLIBC_TUNABLES takes to ask for huge pages, given its value now
// (null: unset); nullopt when it names the huge-page setting already (with
// whatever value: the user's choice stands).
std::optional<std::string> tunables_with_huge_pages(const char* current);

// Sets GLIBC_TUNABLES for the next start of a program, remembering its value
// for `restore_tunables`. False when there is nothing to set.
bool ask_for_huge_pages();

// In a program started after `ask_for_huge_pages`: GLIBC_TUNABLES as it was
// before (unset again when it was unset). Call while the process has one
// thread, before any child is started. False (and nothing done) when this
// start was not asked for.
bool restore_tunables();

}  // namespace base
