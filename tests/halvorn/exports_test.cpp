// The shared library's exported symbols: only the public interface, so that nothing of its insides
// can clash with a host's own symbols. Reads the dynamic symbol table with nm.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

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

bool starts_with(const std::string& text, std::size_t at, const char* prefix) {
  return text.compare(at, std::char_traits<char>::length(prefix), prefix) == 0;
}

// The position after the special-name prefixes of an Itanium-mangled name (typeinfo, typeinfo
// name, vtable, VTT, guard variables, thunks, function-local entities) and the nested-name marks,
// where the outermost scope's name begins.
std::size_t outermost_scope(const std::string& name) {
  std::size_t at = 2;  // after "_Z"
  for (;;) {
    if (starts_with(name, at, "TI") || starts_with(name, at, "TS") || starts_with(name, at, "TV") ||
        starts_with(name, at, "TT") || starts_with(name, at, "GV")) {
      at += 2;
    } else if (starts_with(name, at, "Th") || starts_with(name, at, "Tv")) {
      // A thunk: one ("Th") or two ("Tv") offsets, each ended by '_'.
      const int offsets = name[at + 1] == 'h' ? 1 : 2;
      at += 2;
      for (int i = 0; i < offsets && at < name.size(); ++i) at = name.find('_', at) + 1;
    } else if (starts_with(name, at, "Z") || starts_with(name, at, "N") || starts_with(name, at, "K")) {
      at += 1;
    } else {
      return at;
    }
  }
}

// The public interface: the utility library's namespace without its detail namespace, the
// controller's namespace, the model class, the model's rt* functions (C++ names) and the plain C
// names of the non-finite support and of the model's zero constant.
bool is_public(const std::string& name) {
  // AddressSanitizer marks every exported global with an ODR indicator of its own.
  if (starts_with(name, 0, "__odr_asan.")) return is_public(name.substr(11));
  if (!starts_with(name, 0, "_Z")) return starts_with(name, 0, "rt") || name == "halvorn_rtZout_l";
  const std::size_t at = outermost_scope(name);
  if (starts_with(name, at, "12tolvek_utils")) return !starts_with(name, at, "12tolvek_utils6detail");
  if (starts_with(name, at, "7halvorn") || starts_with(name, at, "17halvornModelClass")) return true;
  std::size_t after_length = at;
  while (after_length < name.size() && name[after_length] >= '0' && name[after_length] <= '9') ++after_length;
  return after_length > at && starts_with(name, after_length, "rt_");
}

// Instantiations of the standard library's templates (and their typeinfo and local statics), and
// the typeinfo of function types. The
// standard headers give them default visibility, so every program that uses them exports them;
// they are weak or unique definitions, which the dynamic linker merges with the host's own copy of
// the same template rather than letting them clash.
bool is_standard_template(const std::string& name) {
  if (!starts_with(name, 0, "_Z")) return false;
  const std::size_t at = outermost_scope(name);
  for (const char* scope : {"St", "Sa", "Sb", "Ss", "Si", "So", "Sd"})
    if (starts_with(name, at, scope)) return true;
  // Boost's error categories and exception types (under the WebSocket transport) are visible by
  // design, so that errors and exceptions compare across modules; they are weak or unique too.
  if (starts_with(name, at, "5boost")) return true;
  // The typeinfo of a function type or a pointer to one (as std::function needs for void(int)):
  // a type of the language, not of the library, emitted weak by every program that uses it.
  return (starts_with(name, 2, "TI") || starts_with(name, 2, "TS")) &&
         (starts_with(name, at, "F") || starts_with(name, at, "PF"));
}

}  // namespace

TEST(Exports, OnlyThePublicInterfaceLeavesTheLibrary) {
  const std::vector<Symbol> symbols = exported_symbols(HALVORN_LIBRARY_PATH);
  ASSERT_GT(symbols.size(), 20U) << "nm read no symbols of " << HALVORN_LIBRARY_PATH;
  for (const Symbol& symbol : symbols) {
    if (is_public(symbol.name)) continue;
    if (is_standard_template(symbol.name)) {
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
