// The string functions that the C++ runtime's own exception and error code
// calls, instantiated here so that the linker finds them in the program.
//
// The runtime keeps its string instantiations in two large library objects
// (one per string ABI), and on this target the linker cannot drop their
// unused functions: each object has a single unwind-table section that
// refers to every function in it. Where the program already defines what the
// runtime's exception objects (std::logic_error and kin, built by the
// runtime's throw helpers) refer to, those two objects are never linked; the
// executable is some 60 KB smaller, with the same behaviour. The other half,
// for the runtime's reference-counted string, is string_instances_cow.cpp.
#include <string>

template std::string::pointer std::string::_M_create(size_type&, size_type);
template void std::string::_M_assign(const std::string&);
template int std::string::compare(const char*) const;
