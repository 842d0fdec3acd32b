// The reference-counted string functions that the C++ runtime's exception
// classes use for their messages; see string_instances.cpp for why they are
// instantiated here. This file must see the runtime's older string ABI.
#define _GLIBCXX_USE_CXX11_ABI 0
#include <string>

using ReferenceCountedString = std::basic_string<char>;
using Allocator = std::allocator<char>;
using Size = ReferenceCountedString::size_type;

template char* ReferenceCountedString::_S_construct(Size, char, const Allocator&);
template void ReferenceCountedString::_Rep::_M_destroy(const Allocator&);
template void ReferenceCountedString::_Rep::_M_dispose(const Allocator&);
template char* ReferenceCountedString::_Rep::_M_clone(const Allocator&, Size);
template ReferenceCountedString::_Rep* ReferenceCountedString::_Rep::_S_create(Size, Size,
                                                                            const Allocator&);
template void ReferenceCountedString::swap(ReferenceCountedString&);
template ReferenceCountedString& ReferenceCountedString::assign(const ReferenceCountedString&);
