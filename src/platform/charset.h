// Character-set service: conversion of UTF-8 text to the system's 8-bit ("ANSI") character set.
#pragma once

#include <string>
#include <string_view>

namespace qx::platform {

// Converts `utf8` to the system's 8-bit character set; byte sequences that are not UTF-8 and
// characters the set lacks become '?'. On POSIX the set is the multibyte set of the current C
// locale (LC_CTYPE).
std::string Utf8ToAnsi(std::string_view utf8);

}  // namespace qx::platform
