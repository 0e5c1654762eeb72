/*
 * The interface of libzark.so as the dynamic linker sees it, read from the
 * built file's ELF tables: exactly the listed names are defined and exported
 * (the three data objects as objects, the rest as functions), the soname and
 * run-path, no TLS library among the needed ones, and an assertion reporter
 * of its own. A name added to or dropped from the version script, or a C++
 * helper leaking out, fails here.
 * Threads: the test's own.
 */
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// What the desktop program and scripts may bind by name, by family.
const char *const k_exported_functions[] = {
    // UI control
    "UI_zark_check",
    "UI_zark_client_start",
    "UI_zark_client_start_encrypted",
    "UI_zark_client_stop",
    // logging
    "vtc_logopen",
    "vtc_logclose",
    "vtc_log",
    "vtc_dump",
    "vtc_lead",
    // string buffers
    "vsb_new",
    "vsb_clear",
    "vsb_setpos",
    "vsb_bcat",
    "vsb_bcpy",
    "vsb_cat",
    "vsb_cpy",
    "vsb_vprintf",
    "vsb_printf",
    "vsb_putc",
    "vsb_trim",
    "vsb_overflowed",
    "vsb_finish",
    "vsb_data",
    "vsb_len",
    "vsb_delete",
    "vsb_done",
    // argument parsing and quoting
    "VAV_Parse",
    "VAV_Free",
    "VAV_BackSlash",
    "VAV_BackSlashDecode",
    "vsb_quote",
    "vsb_unquote",
    // time
    "VTIM_now",
    "VTIM_real",
    "VTIM_mono",
    "VTIM_format",
    "VTIM_sleep",
    // OS layer
    "ODR_libinit",
    "ODR_freopen_stdout_stderr",
    "ODR_getDirBin",
    "ODR_sleep",
    "ODR_msleep",
    "ODR_strsep",
    "ODR_split",
    "ODR_showLastErrorNum_debug",
    "ODR_showLastError_debug",
    "ODR_showWSALastError",
    "ODR_flopen",
    "ODR_CreateFileMapping",
    "ODR_OpenFileMapping",
    "ODR_MapViewOfFile",
    "ODR_CloseViewOfFile",
    "ODR_FlushViewOfFile",
    "ODR_UnmapViewOfFile",
    "ODR_CloseHandle",
    "ODR_getpagesize",
    "ODR_strdup",
    "ODR_strndup",
    "ODR_strnlen",
    "ODR_strnstr",
    "ODR_strip",
    "ODR_strcasecmp",
    "ODR_strncasecmp",
    "ODR_strtoul",
    "ODR_strError",
    "ODR_TimeFormat",
    "ODR_real",
    "ODR_time",
    "ODR_ctime",
    "ODR_clock_gettime",
    "ODR_gettimeofday",
    "ODR_bcopy",
    "ODR_bzero",
    "ODR_bcmp",
    "ODR_memcpy",
    "ODR_vdprintf",
    "ODR_snprintf",
    "ODR_fwrite",
    "ODR_read",
    "ODR_recv",
    "ODR_write",
    "ODR_readline",
    "ODR_readFile",
    "ODR_close",
    "ODR_shutdown",
    "ODR_unlink",
    "ODR_trunc",
    "ODR_nonblocking",
    "ODR_isRunAsAdmin",
    "ODR_getpid",
    "ODR_rand",
    "ODR_popen",
    "ODR_pclose",
    "ODR_runCommand",
    "ODR_cmd_route_path",
    "ODR_getDefaultDHCPServerAddr",
    "ODR_errno",
    "ODR_herrno",
    "ODR_nerrno",
    "ODR_hstrerror",
    "ODR_nstrerror",
    "ODR_inet_ntop",
    "ODR_htons",
    "ODR_ntohs",
    "ODR_parse_etheraddr",
    "ODR_cidr2subnet",
    "ODR_subnet2cidr",
    "ODR_roundup",
    // threads
    "ODR_pthread_create",
    "ODR_pthread_detach",
    "ODR_pthread_detach_self",
    "ODR_pthread_free",
    "ODR_pthread_join",
    "ODR_pthread_self",
    "ODR_pthread_equal",
    "ODR_pthread_mutex_init",
    "ODR_pthread_mutex_lock",
    "ODR_pthread_mutex_unlock",
    "ODR_pthread_mutex_trylock",
    "ODR_pthread_mutex_destroy",
    "ODR_pthread_mutexattr_init",
    "ODR_pthread_mutexattr_settype",
    "ODR_pthread_mutexattr_destroy",
    "ODR_pthread_cond_init",
    "ODR_pthread_cond_wait",
    "ODR_pthread_cond_timedwait",
    "ODR_pthread_cond_signal",
};
const char *const k_exported_objects[] = {"vtc_verbose", "vtc_error", "odr_vl"};

// The parts of one ELF file that the dynamic linker uses.
struct dynamic_view {
  bool ok = false;
  std::map<std::string, unsigned> defined;  // defined global or weak symbol -> STT_ type
  std::set<std::string> undefined;
  std::vector<std::string> needed;
  std::string soname;
  std::string runpath;
};

template <typename T>
bool read_at(const std::vector<char> &file, size_t offset, T *out) {
  if (offset > file.size() || file.size() - offset < sizeof(T)) return false;
  std::copy_n(file.data() + offset, sizeof(T), reinterpret_cast<char *>(out));
  return true;
}

std::string string_at(const std::vector<char> &file, const Elf64_Shdr &strtab, size_t index) {
  size_t at = strtab.sh_offset + index;
  if (index >= strtab.sh_size || at >= file.size()) return "";
  size_t end = std::min<size_t>(strtab.sh_offset + strtab.sh_size, file.size());
  return std::string(file.data() + at, std::find(file.data() + at, file.data() + end, '\0'));
}

dynamic_view read_dynamic_view(const std::string &path) {
  dynamic_view view;
  std::ifstream in(path, std::ios::binary);
  std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Elf64_Ehdr eh;
  if (!read_at(file, 0, &eh) || eh.e_ident[EI_CLASS] != ELFCLASS64) return view;
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  for (size_t i = 0; i < sections.size(); i++)
    if (!read_at(file, eh.e_shoff + i * eh.e_shentsize, &sections[i])) return view;
  for (const Elf64_Shdr &sh : sections) {
    if (sh.sh_link >= sections.size()) continue;
    const Elf64_Shdr &strtab = sections[sh.sh_link];
    if (sh.sh_type == SHT_DYNSYM) {
      for (size_t off = sizeof(Elf64_Sym); off + sizeof(Elf64_Sym) <= sh.sh_size;
           off += sizeof(Elf64_Sym)) {
        Elf64_Sym sym;
        if (!read_at(file, sh.sh_offset + off, &sym)) return view;
        std::string name = string_at(file, strtab, sym.st_name);
        unsigned bind = ELF64_ST_BIND(sym.st_info);
        if (sym.st_shndx == SHN_UNDEF)
          view.undefined.insert(name);
        else if (bind == STB_GLOBAL || bind == STB_WEAK)
          view.defined[name] = ELF64_ST_TYPE(sym.st_info);
      }
    } else if (sh.sh_type == SHT_DYNAMIC) {
      for (size_t off = 0; off + sizeof(Elf64_Dyn) <= sh.sh_size; off += sizeof(Elf64_Dyn)) {
        Elf64_Dyn dyn;
        if (!read_at(file, sh.sh_offset + off, &dyn) || dyn.d_tag == DT_NULL) break;
        if (dyn.d_tag == DT_NEEDED) view.needed.push_back(string_at(file, strtab, dyn.d_un.d_val));
        if (dyn.d_tag == DT_SONAME) view.soname = string_at(file, strtab, dyn.d_un.d_val);
        if (dyn.d_tag == DT_RUNPATH) view.runpath = string_at(file, strtab, dyn.d_un.d_val);
      }
    }
  }
  view.ok = true;
  return view;
}

class LibzarkExports : public testing::Test {
 protected:
  static void SetUpTestSuite() { s_view = read_dynamic_view(ZARK_LIBZARK_PATH); }
  static dynamic_view s_view;
};
dynamic_view LibzarkExports::s_view;

TEST_F(LibzarkExports, DynamicSymbolTableIsExactlyTheListedInterface) {
  ASSERT_TRUE(s_view.ok) << ZARK_LIBZARK_PATH;
  std::map<std::string, unsigned> want;
  for (const char *name : k_exported_functions) want[name] = STT_FUNC;
  for (const char *name : k_exported_objects) want[name] = STT_OBJECT;
  for (const auto &[name, type] : want) {
    auto it = s_view.defined.find(name);
    if (it == s_view.defined.end())
      ADD_FAILURE() << "not exported: " << name;
    else
      EXPECT_EQ(it->second, type) << name << (type == STT_FUNC ? " is a function" : " is data");
  }
  for (const auto &[name, type] : s_view.defined)
    EXPECT_TRUE(want.count(name) != 0) << "exported but not part of the interface: " << name;
}

TEST_F(LibzarkExports, LoadedByItsFileNameWithItsOwnRunPathAndNoTls) {
  ASSERT_TRUE(s_view.ok) << ZARK_LIBZARK_PATH;
  EXPECT_EQ(s_view.soname, "libzark.so");
  EXPECT_EQ(s_view.runpath, "$ORIGIN/lib");
  for (const std::string &lib : s_view.needed) {
    EXPECT_EQ(lib.find("libssl"), std::string::npos) << lib;
    EXPECT_EQ(lib.find("libcrypto"), std::string::npos) << lib;
  }
  // The runtime's internal checks need an assertion reporter; the desktop
  // program supplies none, so the library must not expect one from outside.
  EXPECT_EQ(s_view.undefined.count("VAS_Fail"), 0u);
}

}  // namespace
