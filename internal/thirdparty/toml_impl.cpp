// toml++'s implementation, compiled once: every other translation unit sees
// only its declarations (TOML_HEADER_ONLY=0), which saves several seconds of
// compile time in each file that parses or builds TOML.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
