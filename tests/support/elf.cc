/*
 * Reads an ELF file's headers by hand to find its interpreter and the libraries it needs.
 * readElfLinkage loads the whole file, checks each range against its size before copying from it,
 * and walks the program headers, then the dynamic section. A malformed range there ends the read
 * with a result that holds only problem, which makes isStatic() false.
 */
#include "support/elf.h"

#include <elf.h>

#include <cstring>
#include <optional>

#include "support/tree.h"

namespace ovx::test {
namespace {

// The file offset of a virtual address, through the PT_LOAD segment that maps it.
std::optional<std::uint64_t> fileOffset(const std::vector<Elf64_Phdr>& phs, std::uint64_t vaddr) {
  for (const Elf64_Phdr& ph : phs) {
    // Comparing first keeps the unsigned subtraction from wrapping. p_filesz is the bound because
    // memory past it is zero-filled and has no place in the file. A segment at address 0x1000 and
    // offset 0x400 maps 0x1010 to 0x410.
    if (ph.p_type == PT_LOAD && vaddr >= ph.p_vaddr && vaddr - ph.p_vaddr < ph.p_filesz) {
      return ph.p_offset + (vaddr - ph.p_vaddr);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string ElfLinkage::dynamicParts() const {
  std::string out;
  if (!interpreter.empty()) out = "interpreter " + interpreter;
  for (const std::string& n : needed) out += (out.empty() ? "needs " : ", needs ") + n;
  return out;
}

ElfLinkage readElfLinkage(const std::string& path) {
  ElfLinkage out;
  const std::string data = readFile(path);
  auto fits = [&](std::uint64_t off, std::uint64_t size) { return off <= data.size() && size <= data.size() - off; };
  Elf64_Ehdr eh;
  if (!fits(0, sizeof eh)) return {.problem = path + " is too short for an ELF header"};
  std::memcpy(&eh, data.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) return {.problem = path + " is not ELF"};
  if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB) {
    return {.problem = path + " is not a 64-bit little-endian ELF file"};
  }
  out.machine = eh.e_machine;
  // The loop below steps by sizeof(Elf64_Phdr), so any other entry size would misread the table.
  if (eh.e_phentsize != sizeof(Elf64_Phdr)) return {.problem = path + ": unexpected program header size"};
  std::vector<Elf64_Phdr> phs(eh.e_phnum);
  for (size_t i = 0; i < phs.size(); ++i) {
    const std::uint64_t off = eh.e_phoff + i * sizeof(Elf64_Phdr);
    if (!fits(off, sizeof(Elf64_Phdr))) return {.problem = path + ": program headers past the end"};
    std::memcpy(&phs[i], data.data() + off, sizeof(Elf64_Phdr));
  }
  std::optional<Elf64_Phdr> dynamic;
  for (const Elf64_Phdr& ph : phs) {
    if (ph.p_type == PT_INTERP) {
      if (!fits(ph.p_offset, ph.p_filesz)) return {.problem = path + ": PT_INTERP past the end"};
      // c_str() cuts the path at its first NUL, since the segment includes the terminator.
      out.interpreter = std::string(data.data() + ph.p_offset, ph.p_filesz).c_str();
      // An empty path must not look like a missing interpreter, or isStatic() could be true for a
      // file that has the segment.
      if (out.interpreter.empty()) out.interpreter = "(empty)";
    } else if (ph.p_type == PT_DYNAMIC) {
      out.dynamicSegment = true;
      dynamic = ph;
    }
  }
  if (!dynamic) return out;
  if (!fits(dynamic->p_offset, dynamic->p_filesz)) return {.problem = path + ": PT_DYNAMIC past the end"};
  // Name offsets are collected first because DT_STRTAB may come after the DT_NEEDED entries that
  // refer to it.
  std::vector<std::uint64_t> neededAt;
  std::optional<std::uint64_t> strtab;
  for (std::uint64_t at = 0; at + sizeof(Elf64_Dyn) <= dynamic->p_filesz; at += sizeof(Elf64_Dyn)) {
    Elf64_Dyn d;
    std::memcpy(&d, data.data() + dynamic->p_offset + at, sizeof d);
    if (d.d_tag == DT_NULL) break;
    if (d.d_tag == DT_NEEDED) neededAt.push_back(d.d_un.d_val);
    if (d.d_tag == DT_STRTAB) strtab = d.d_un.d_ptr;
  }
  for (std::uint64_t name : neededAt) {
    // A name that cannot be found is still a library needed.
    const auto tab = strtab ? fileOffset(phs, *strtab) : std::nullopt;
    // DT_STRTAB holds a virtual address, so it goes through the segments, whereas each name is an
    // offset from it. strnlen stops at the end of the data if a name has no terminator.
    if (tab && fits(*tab + name, 1)) {
      out.needed.emplace_back(data.data() + *tab + name, ::strnlen(data.data() + *tab + name, data.size() - *tab - name));
    } else {
      out.needed.push_back("(unnamed)");
    }
  }
  return out;
}

}  // namespace ovx::test
