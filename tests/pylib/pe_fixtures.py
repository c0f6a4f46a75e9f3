"""PE images and import libraries for the PE tests, made by the LLVM tools:
clang (x86-64 and i686 Windows targets), llvm-dlltool, llvm-lib, llvm-rc,
llvm-cvtres and lld-link. Each builder returns the paths it made."""
import os

import toolchain_test as tt

LLD_LINK = tt.tool('lld-link-14', 'lld-link')
LLVM_DLLTOOL = tt.tool('llvm-dlltool-14', 'llvm-dlltool')
LLVM_LIB = tt.tool('llvm-lib-14', 'llvm-lib')
LLVM_RC = tt.tool('llvm-rc-14', 'llvm-rc')
LLVM_CVTRES = tt.tool('llvm-cvtres-14', 'llvm-cvtres')
LLVM_READOBJ = tt.tool('llvm-readobj-14', 'llvm-readobj')

DEF = """LIBRARY lib.dll
EXPORTS
imported
imported_data DATA
byord @5 NONAME
"""

# Functions whose unwind data cover pushes, small and large allocations, a
# frame register, saved xmm registers and exception handlers.
SOURCE = r"""
int _fltused = 1;
int __C_specific_handler(void *a, void *b, void *c, void *d) { return 0; }
__declspec(dllimport) int imported(int);
__declspec(dllimport) extern int imported_data;
int byord(int);
int filt(int code);
__declspec(dllexport) int leaf(int x) { return x + imported_data; }
__declspec(dllexport) int other = 5;
int *p = &other;
double heavy(double *v, int n) {
  double a = 0, b = 1, c = 2, d = 3, e = 4, f = 5, g = 6, h = 7, i2 = 8, j = 9;
  for (int i = 0; i < n; i++) { a += v[i] * b; b *= v[i] + c; c -= v[i] * d; d += e * v[i]; e -= f;
    f += g * v[i]; g *= h; h += i2; i2 -= j * v[i]; j += a; }
  return a + b + c + d + e + f + g + h + i2 + j + imported(n);
}
int big(int x) { volatile char buf[600]; for (int i = 0; i < 600; i++) buf[i] = (char)(i * x); return buf[x] + byord(x); }
int framed(int n) { char *q = __builtin_alloca(n); for (int i = 0; i < n; i++) q[i] = (char)i; return imported(q[n / 2]) + leaf(n); }
#ifdef _WIN64
int seh(int x) { __try { return imported(x); } __except (filt(1)) { return -1; } }
#else
int seh(int x) { return imported(x); }
#endif
int filt(int code) { return code; }
int mainCRTStartup(void) { double v[4] = {1, 2, 3, 4}; return (int)heavy(v, 4) + framed(10) + seh(2) + big(3); }
"""

# Stack probes that the compiler calls for large frames (i386 names carry
# one more underscore).
CHKSTK = """.globl __chkstk
__chkstk:
 ret
.globl ___chkstk
___chkstk:
 ret
"""

RC = """1 RCDATA { "hello" }
2 RCDATA { "a longer resource, padded" }
STRINGTABLE { 1 "one" 2 "two" 17 "seventeen" }
NAMED RCDATA { "by name" }
"""


def build(d, machine):
    """Builds a DLL and a console program for machine 'x64' or 'x86' in d,
    with imports from an llvm-dlltool library, resources and (x64)
    exception data; returns {'dll': path, 'exe': path, 'lib': path}."""
    triple = 'x86_64-pc-windows-msvc' if machine == 'x64' else 'i686-pc-windows-msvc'
    dlltool_m = 'i386:x86-64' if machine == 'x64' else 'i386'
    out = lambda n: os.path.join(d, '%s-%s' % (machine, n))
    tt.write_file(d, 'lib.def', DEF)
    tt.check([LLVM_DLLTOOL, '-m', dlltool_m, '-d', os.path.join(d, 'lib.def'), '-l', out('lib.lib')])
    src = tt.write_file(d, 'u.c', SOURCE)
    tt.check([tt.CLANG, '--target=' + triple, '-O2', '-fms-extensions', '-c', src, '-o', out('u.obj')])
    tt.write_file(d, 'chk.s', CHKSTK)
    tt.check([tt.CLANG, '--target=' + triple, '-c', os.path.join(d, 'chk.s'), '-o', out('chk.obj')])
    rc = tt.write_file(d, 'r.rc', RC)
    tt.check([LLVM_RC, '-fo', out('r.res'), rc])
    tt.check([LLVM_CVTRES, '/machine:' + machine, '/out:' + out('r.o'), out('r.res')])
    common = ['/entry:mainCRTStartup', '/machine:' + machine, out('u.obj'), out('chk.obj'), out('lib.lib'), out('r.o')]
    if machine == 'x86':
        common.append('/safeseh:no')
    tt.check([LLD_LINK, '/dll', '/out:' + out('a.dll')] + common)
    tt.check([LLD_LINK, '/subsystem:console', '/out:' + out('a.exe')] + common)
    return {'dll': out('a.dll'), 'exe': out('a.exe'), 'lib': out('lib.lib')}
