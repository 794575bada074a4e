#pragma once

// GCC 12 reports -Wrestrict inside libstdc++ when a string literal is prepended to a temporary std::string
// ("x" + std::to_string(n)) and the result is inlined at -O2 and above (GCC bug 105329): the copy it warns about
// cannot overlap. These bracket exactly the statements where it arises; other compilers see nothing.
#if defined(__GNUC__) && !defined(__clang__)
#define KESTRUNE_BEGIN_GCC_RESTRICT_FALSE_POSITIVE                                                                     \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define KESTRUNE_END_GCC_RESTRICT_FALSE_POSITIVE _Pragma("GCC diagnostic pop")
#else
#define KESTRUNE_BEGIN_GCC_RESTRICT_FALSE_POSITIVE
#define KESTRUNE_END_GCC_RESTRICT_FALSE_POSITIVE
#endif
