// Small text helpers that several libraries share: letter case ignored the way protocols
// ignore it (ASCII letters only, whatever the locale), trimming, and sizes in binary units
// for error texts. Pure functions: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvex {

/// Whether `a` and `b` are the same text when ASCII letters are folded to one case; other
/// bytes must match exactly.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

/// Whether `text` begins with `prefix`, ASCII letters folded as in EqualsIgnoringAsciiCase.
bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix);

/// `text` without any of the bytes of `blanks` at either end.
std::string_view Trim(std::string_view text, std::string_view blanks);

/// "1 MiB", "64 KiB", "1000 bytes": in MiB or KiB when the size is a whole number of them,
/// at least one; otherwise (0 too) in bytes.
std::string SizeInBinaryUnits(size_t bytes);

/// "256 MiB" when the size is a whole number of MiB (0 too: "0 MiB"), otherwise in bytes
/// ("65536 bytes"): never KiB.
std::string SizeInMiBOrBytes(int64_t bytes);

}  // namespace orvex
