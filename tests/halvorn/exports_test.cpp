// The shared library's exported symbols: only the public interface, so that nothing of its insides
// can clash with a host's own symbols. Reads the dynamic symbol table with nm.
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Symbol {
  char type;         // nm's letter: T text, D/B/R data, W/V weak, u unique
  std::string name;  // as stored, mangled
};

std::vector<Symbol> exported_symbols(const std::string& library) {
  std::vector<Symbol> symbols;
  const std::string command = "nm -D --defined-only '" + library + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return symbols;
  char line[8192];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    // "<address> <type> <name>\n"
    char type = 0;
    char name[8192];
    if (std::sscanf(line, "%*s %c %8191s", &type, name) == 2) symbols.push_back({type, name});
  }
  pclose(pipe);
  return symbols;
}

// Special-name prefixes of the Itanium mangling: typeinfo, typeinfo name, vtable, VTT, guard
// variables, thunks and function-local entities.
const std::string kSpecial = "(?:T[ISVT]|GV|Th[n0-9]*_|Tv[n0-9_]*_|Z)*N?K?";

// The public interface: the utility library's namespace without its detail namespace, the
// controller's namespace, the model class, the model's rt* functions (C++ names) and the plain C
// names of the non-finite support and the model's zero constant.
const std::regex kPublic("^_Z" + kSpecial + "(?:12tolvek_utils(?!6detail)|7halvorn|17halvornModelClass|\\d+rt_)" +
                         "|^rt\\w+$|^halvorn_rtZout_l$");

// Instantiations of the standard library's templates (and their typeinfo and local statics). The
// standard headers give them default visibility, so every program that uses them exports them;
// they are weak or unique definitions, which the dynamic linker merges with the host's own copy of
// the same template rather than letting them clash.
const std::regex kStandardTemplate("^_Z" + kSpecial + "S[tabsiod]");

}  // namespace

TEST(Exports, OnlyThePublicInterfaceLeavesTheLibrary) {
  const std::vector<Symbol> symbols = exported_symbols(HALVORN_LIBRARY_PATH);
  ASSERT_GT(symbols.size(), 20U) << "nm read no symbols of " << HALVORN_LIBRARY_PATH;
  for (const Symbol& symbol : symbols) {
    if (std::regex_search(symbol.name, kPublic)) continue;
    if (std::regex_search(symbol.name, kStandardTemplate)) {
      EXPECT_TRUE(symbol.type == 'W' || symbol.type == 'V' || symbol.type == 'u')
          << "a standard-library symbol defined strongly: " << symbol.type << " " << symbol.name;
      continue;
    }
    ADD_FAILURE() << "exported but not public: " << symbol.type << " " << symbol.name;
  }
}

TEST(Exports, ThePublicNamesAreThere) {
  const std::vector<Symbol> symbols = exported_symbols(HALVORN_LIBRARY_PATH);
  auto exported = [&symbols](const std::string& name) {
    for (const Symbol& symbol : symbols)
      if (symbol.name == name) return true;
    return false;
  };
  // One of each kind: a C name, a model function, the parameter record, the wrapper, a utility class
  // and a free function of the utility library.
  const char* names[] = {"rtNaN",
                         "rtIsNaN",
                         "_Z11rt_powd_snfdd",
                         "_ZN17halvornModelClass9halvorn_PE",
                         "_ZN7halvorn7halvorn4stepEv",
                         "_ZN12tolvek_utils13JsonUDPServer15start_listeningEv",
                         "_ZN12tolvek_utils12split_stringENSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKS5_"};
  for (const char* name : names) EXPECT_TRUE(exported(name)) << name;
  EXPECT_FALSE(exported("double_from_bits")) << "an internal helper of the non-finite support";
}
