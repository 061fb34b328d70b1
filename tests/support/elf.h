// Test support: what an ELF program asks of the system before its first instruction.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ovx::test {

// Whether this build links the program statically (the OVX_STATIC option).
inline constexpr bool kProgramBuiltStatic = OVX_PROGRAM_STATIC;

// A static-pie program has a PT_DYNAMIC segment too, for relocating itself, but it
// names no interpreter and needs no library; a static one has neither.
struct ElfLinkage {
  std::string problem;  // "" when the file was read as a 64-bit little-endian ELF file
  std::uint16_t machine = 0;
  std::string interpreter;           // PT_INTERP's path; "" when there is none
  bool dynamicSegment = false;       // a PT_DYNAMIC segment
  std::vector<std::string> needed;   // its DT_NEEDED libraries
  bool isStatic() const { return problem.empty() && interpreter.empty() && needed.empty(); }
  // "interpreter /lib64/ld-linux-x86-64.so.2, needs libc.so.6": why it is not static.
  std::string dynamicParts() const;
};

ElfLinkage readElfLinkage(const std::string& path);

}  // namespace ovx::test
