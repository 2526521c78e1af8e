// Stand-in for the syntax check (see README.md): Darwin's <xlocale.h> declares
// the locale-taking forms of the C library calls (our sources use strtod_l).
// The check compiles against another C library's headers, where <stdlib.h>
// and <locale.h> already declare them. Not Apple's header.
#pragma once

#include <locale.h>
#include <stdlib.h>
