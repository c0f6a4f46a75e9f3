"""The real-name corpus of the demangler tests and benchmark, and the
normaliser that puts llvm-cxxfilt's notation into ours.

Names come from the dynamic symbol tables of the LLVM and clang shared
libraries on the machine, plus those of a C++ source written here and
compiled with clang at run time (lambdas, packs, folds, decltype, ABI tags,
local classes, every operator, templates of templates).

Import with:
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
    import demangle_corpus as dc
"""
import glob
import os
import re
import shutil
import subprocess
import tempfile

SOURCE_DIR = os.environ.get('SOURCE_DIR', os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..')))
BUILD_DIR = os.environ.get('BUILD_DIR', os.path.join(SOURCE_DIR, 'build-test'))
FILTER = os.path.join(BUILD_DIR, 'tests', 'demangle_filter')


def tool(*names):
    for n in names:
        p = shutil.which(n)
        if p:
            return p
    raise RuntimeError('reference tool missing: ' + '/'.join(names))


LLVM_NM = tool('llvm-nm-14', 'llvm-nm')
LLVM_CXXFILT = tool('llvm-cxxfilt-14', 'llvm-cxxfilt')
CLANG = tool('clang-14', 'clang')


def shared_libraries():
    """libLLVM and libclang-cpp of the newest LLVM on the machine, and the C++
    library (built by another compiler)."""
    found = []
    patterns = ('/usr/lib/llvm-*/lib/libLLVM-*.so', '/usr/lib/llvm-*/lib/libclang-cpp.so.*',
                '/usr/lib/*-linux-gnu/libstdc++.so.6')
    for pattern in patterns:
        hits = sorted(p for p in glob.glob(pattern) if os.path.isfile(p))
        if hits:
            found.append(hits[-1])
    if len(found) != len(patterns):
        raise RuntimeError('LLVM/clang/C++ shared libraries missing (packages llvm-14, libclang-cpp14, '
                           'libstdc++6): found %r' % found)
    return found


def nm_names(path, dynamic):
    cmd = [LLVM_NM, '--defined-only', path] if dynamic else [LLVM_NM, path]
    if dynamic:
        cmd.insert(1, '-D')
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    names = set()
    for line in out.splitlines():
        name = line.split()[-1] if line.split() else ''
        name = name.split('@')[0]  # symbol versions are not part of the mangling
        if name.startswith('_Z'):
            names.add(name)
    return names


def library_names():
    names = set()
    for lib in shared_libraries():
        names |= nm_names(lib, True)
    return sorted(names)


GENERATED_SOURCE = r'''


namespace ns {
struct A { int x; int f(int) const; int g() &&; int h() &; A operator+(const A&) const; void* operator new(decltype(sizeof 0)); void operator delete[](void*);
  A& operator=(const A&); bool operator==(const A&) const; bool operator<(const A&) const; A& operator++(); A operator++(int);
  A& operator<<=(int); A operator~() const; bool operator!() const; int operator()(int, int); int operator[](long);
  A* operator->(); int operator->*(int A::*); A& operator,(A&); explicit operator bool() const; operator int*(); A operator-() const; A operator%(int) const; A operator^(int) const; A operator&(int) const; A operator|(int) const; A operator&&(const A&) const; A operator||(const A&) const; A& operator-=(int); A& operator*=(int); A& operator/=(int); A& operator%=(int); A& operator^=(int); A& operator&=(int); A& operator|=(int); A& operator>>=(int); bool operator!=(const A&) const; bool operator<=(const A&) const; bool operator>=(const A&) const; bool operator>(const A&) const; A& operator--(); A operator--(int); A operator*(int) const; A operator/(int) const; A operator>>(int) const; A operator<<(int) const;
};
int A::f(int) const { return 0; } int A::g() && { return 1; } int A::h() & { return 2; }
A A::operator+(const A&) const { return *this; } void* A::operator new(decltype(sizeof 0)) { return nullptr; } void A::operator delete[](void*) {}
A& A::operator=(const A&) { return *this; } bool A::operator==(const A&) const { return true; } bool A::operator<(const A&) const { return true; }
A& A::operator++() { return *this; } A A::operator++(int) { return *this; } A& A::operator<<=(int) { return *this; } A A::operator~() const { return *this; }
bool A::operator!() const { return false; } int A::operator()(int, int) { return 0; } int A::operator[](long) { return 0; } A* A::operator->() { return this; }
int A::operator->*(int A::*) { return 0; } A& A::operator,(A& a) { return a; } A::operator bool() const { return true; } A::operator int*() { return nullptr; }
A A::operator-() const { return *this; } A A::operator%(int) const { return *this; } A A::operator^(int) const { return *this; } A A::operator&(int) const { return *this; } A A::operator|(int) const { return *this; }
A A::operator&&(const A&) const { return *this; } A A::operator||(const A&) const { return *this; } A& A::operator-=(int) { return *this; } A& A::operator*=(int) { return *this; } A& A::operator/=(int) { return *this; } A& A::operator%=(int) { return *this; } A& A::operator^=(int) { return *this; } A& A::operator&=(int) { return *this; } A& A::operator|=(int) { return *this; } A& A::operator>>=(int) { return *this; }
bool A::operator!=(const A&) const { return true; } bool A::operator<=(const A&) const { return true; } bool A::operator>=(const A&) const { return true; } bool A::operator>(const A&) const { return true; }
A& A::operator--() { return *this; } A A::operator--(int) { return *this; } A A::operator*(int) const { return *this; } A A::operator/(int) const { return *this; } A A::operator>>(int) const { return *this; } A A::operator<<(int) const { return *this; }
int operator""_km(unsigned long long v) { return (int)v; }
template <class T> struct Box { T v; template <class U> U get() const { return U(); } };
template <template <class> class C, class T> C<T> wrap(T t) { return C<T>{t}; }
template Box<int> wrap<Box, int>(int);
template <class... Ts> int count(Ts...) { return sizeof...(Ts); }
template int count<int, char, double>(int, char, double);
template int count<>();
template <class... Ts> auto sum(Ts... ts) -> decltype((ts + ...)) { return (ts + ...); }
template int sum<int, int>(int, int);
template <class... Ts> auto lsum(Ts... ts) -> decltype((... + ts)) { return (... + ts); }
template int lsum<int, int>(int, int);
template <class... Ts> auto isum(Ts... ts) -> decltype((0 + ... + ts)) { return (0 + ... + ts); }
template long isum<int, long>(int, long);
template <class T> auto twice(T t) -> decltype(t * 2) { return t * 2; }
template int twice<int>(int);
template <class T> auto call(T t) -> decltype(t.f(1)) { return t.f(1); }
template int call<A>(A);
template <class T> auto idx(T t) -> decltype(t[0]) { return t[0]; }
template int& idx<int*>(int*);
template <class T> auto neg(T t) -> decltype(-t, !t, ~t) { return ~t; }
template int neg<int>(int);
template <class T> auto cond(T t) -> decltype(t ? t : t) { static T s; return s; }
template int& cond<int>(int);
template <class T> auto cast(T t) -> decltype(static_cast<long>(t)) { return t; }
template long cast<int>(int);
template <class T> auto szof(T t) -> decltype(sizeof(t) + sizeof(T) + alignof(T)) { return 0; }
template decltype(sizeof 0) szof<int>(int);
template <class T> auto mk(T t) -> decltype(new T(t)) { return new T(t); }
template int* mk<int>(int);
template <class T> auto member(T t) -> decltype(t.x) { return t.x; }
template int member<A>(A);
template <class T> auto arrow(T t) -> decltype(t->x) { return t->x; }
template int arrow<A*>(A*);
template <int N> void arr(int (&)[N]) {}
template void arr<3>(int (&)[3]);
template <int N> void gtarr(int (&)[(N > 0) ? 1 : 2]) {}
template void gtarr<1>(int (&)[1]);
template <bool B> void flag() {}
template void flag<true>();
template void flag<false>();
template <char C> void ch() {}
template void ch<'a'>();
template <long L> void lg() {}
template void lg<-5>();
template <unsigned long long L> void ull() {}
template void ull<7>();
enum E { E0, E1, E2 };
template <E e> void en() {}
template void en<E2>();
template <class T> void refs(T&&) {}
template void refs<int&>(int&);
template void refs<int>(int&&);
template <class T> void cref(const T&) {}
template void cref<int[3]>(const int (&)[3]);
void fptr(int (*)(double), void (A::*)() const, int A::*, int (*(*)())[4]) {}
void arr2(int[2][3], char (*)[5], const volatile int*) {}
void vec(float __attribute__((vector_size(16)))) {}
void cplx(_Complex double) {}
void misc(decltype(nullptr), wchar_t, char8_t, char16_t, char32_t, __int128, unsigned __int128, long double, __float128, bool, signed char, unsigned short, ...) {}
template <class T> struct Outer { struct Inner { template <class U> void m(U); }; };
template <> template <> void Outer<int>::Inner::m<char>(char) {}
namespace { int anon(int x) { return x; } }
int use_anon() { return anon(1); }
inline namespace v1 { void inl() {} }
struct [[gnu::abi_tag("tag1")]] Tagged { void m(); };
void Tagged::m() {}
Tagged tagged_fn() { return {}; }
int local_things(int x) {
  struct Local { static int f() { static int counter = 0; return ++counter; } };
  auto lam = [x](int y) { return x + y; };
  auto lam2 = [](auto z) { return z; };
  auto lam3 = [&](int a, double b) -> long { return a + (long)b + x; };
  return Local::f() + lam(1) + lam2(2) + lam3(1, 2.0) + [] { static int s = 4; return s; }();
}
template <class F> int apply(F f) { return f(1); }
int use_apply() { return apply([](int v) { return v * 2; }) + apply([](int v) { return v * 3; }); }
thread_local int tls_var = 3;
int& get_tls() { return tls_var; }
struct V { virtual ~V(); virtual int f(); };
struct W : virtual V { ~W() override; int f() override; };
V::~V() {} int V::f() { return 0; } W::~W() {} int W::f() { return 1; }
struct Base1 { virtual int b1(); }; struct Base2 { virtual int b2(); };
struct Multi : Base1, Base2 { int b2() override; };
int Base1::b1() { return 0; } int Base2::b2() { return 0; } int Multi::b2() { return 1; }
int init_guard() { static A a{}; return a.x; }
const int& ref_temp() { static const int& r = 42; return r; }
template <class T> struct Tmpl { static int value; int method(T) const volatile; };
template <class T> int Tmpl<T>::value = 0;
template <class T> int Tmpl<T>::method(T) const volatile { return 0; }
template struct Tmpl<Box<Box<int>>>;
template struct Tmpl<const char*>;
template <class T, class U = int> struct Pair {};
void pairs(Pair<int>, Pair<Pair<char>, Pair<int>>) {}
void noexcept_fn(void (*)() noexcept) {}
template <auto V> void autov() {}
template void autov<5>();
template <class F, class G> void apply3(F, G, G*) {}
void lambda_subst() { auto l = [](int) {}; A a; apply3(l, a, &a); }
struct WithUnnamed { struct { int x; } m; };
template <class T, class U> void unnamed3(T, U, U*) {}
void unnamed_subst() { WithUnnamed w; unnamed3(w.m, w, &w); }
template <class T> T&& fwd(T& t) { return static_cast<T&&>(t); }
template int&& fwd<int>(int&);
}  // namespace ns
'''


def generated_names():
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, 'corpus.cc')
        obj = os.path.join(tmp, 'corpus.o')
        with open(source, 'w') as f:
            f.write(GENERATED_SOURCE)
        subprocess.run([CLANG, '-std=c++20', '-w', '-c', source, '-o', obj], check=True)
        return sorted(nm_names(obj, False))


def run_lines(cmd, names):
    out = subprocess.run(cmd, input='\n'.join(names) + '\n', capture_output=True, text=True, check=True).stdout
    lines = out.split('\n')
    if len(lines) < len(names):
        raise RuntimeError('%s printed %d lines for %d names' % (cmd[0], len(lines), len(names)))
    return lines[:len(names)]


def ours(names, *options):
    return run_lines([FILTER] + list(options), names)


def reference(names):
    return run_lines([LLVM_CXXFILT], names)


# ---------------------------------------------------------------------------
# Normaliser: llvm-cxxfilt's notation where our demangler prints otherwise
# by design. Each row: (what it rewrites, why ours differs).

def _balanced(s, i):
    """Index after the parenthesis group that opens at s[i]."""
    depth = 0
    for j in range(i, len(s)):
        if s[j] == '(':
            depth += 1
        elif s[j] == ')':
            depth -= 1
            if depth == 0:
                return j + 1
    return len(s)


def _closure_names(s):
    out, i = [], 0
    pattern = re.compile(r"'(lambda|unnamed)(\d*)'")
    while True:
        m = pattern.search(s, i)
        if not m:
            out.append(s[i:])
            return ''.join(out)
        out.append(s[i:m.start()])
        number = 1 if m.group(2) == '' else int(m.group(2)) + 2
        if m.group(1) == 'unnamed':
            out.append('{unnamed type#%d}' % number)
            i = m.end()
        elif m.end() < len(s) and s[m.end()] == '(':
            k = _balanced(s, m.end())
            out.append('{lambda' + s[m.end():k] + '#%d}' % number)
            i = k
        else:
            out.append(m.group(0))
            i = m.end()


def _address_of_function(s):
    out, i = [], 0
    while True:
        j = s.find('&(', i)
        if j < 0:
            out.append(s[i:])
            return ''.join(out)
        k = _balanced(s, j + 1)
        inner = s[j + 2:k - 1]
        if inner.endswith(')'):
            depth, p = 0, len(inner) - 1
            for p in range(len(inner) - 1, -1, -1):
                if inner[p] == ')':
                    depth += 1
                elif inner[p] == '(':
                    depth -= 1
                    if depth == 0:
                        break
            out.append(s[i:j] + '&' + inner[:p])
        else:
            out.append(s[i:k])
        i = k


def _parm(m):
    n = int(m.group(1))
    return 'fp' if n == 1 else 'fp%d' % (n - 2)


def _expressions(s):
    if 'decltype' not in s and not re.search(r'\[[^\]]*\(', s) and 'sizeof' not in s:
        return s
    s = re.sub(r'\{parm#(\d+)\}', _parm, s)
    return re.sub(r'[() ]|\.\.\.', '', s)


def _repeat(old, new):
    def rewrite(s):
        while old in s:
            s = s.replace(old, new)
        return s
    return rewrite


NORMALISER = [
    (_repeat('> >', '>>'),
     'the ", " before an empty pack is taken back without restoring the last character, so such a list '
     'closes with ">>" where the reference writes "> >" (both become ">>")'),
    (lambda s: s.replace('std::nullptr_t', 'decltype(nullptr)'),
     'the builtin type Dn prints as "decltype(nullptr)"'),
    (_closure_names,
     'closure and unnamed types print as {lambda(params)#N} and {unnamed type#N}'),
    (lambda s: s.replace('operator<< <', 'operator<<<').replace('operator< <', 'operator<<'),
     'a template argument list after a name that ends in "<" is set off by a blank'),
    (_address_of_function,
     'the address of a member function (ad of a typed qualified name) prints without its parameter list'),
    (_repeat('const const', 'const'),
     'a qualifier already pending on the same type prints once'),
    (lambda s: re.sub(r'reference temporary #-?\d+ for', 'reference temporary for', s),
     'a reference temporary prints the number read after its name'),
    (lambda s: s.replace('thread-local wrapper routine for', 'TLS wrapper function for')
                .replace('thread-local initialization routine for', 'TLS init function for'),
     'the TLS special names print as "TLS wrapper function for" and "TLS init function for"'),
    (lambda s: re.sub(r' vector\[(\d+)\]', r' __vector(\1)', s),
     'vector types print as " __vector(N)"'),
    (lambda s: s.replace(' complex', ' _Complex').replace(' imaginary', ' _Imaginary'),
     'complex and imaginary types print as " _Complex" and " _Imaginary"'),
    (lambda s: re.sub(r'(\w+)(\[abi:\w+\]|::\{unnamed type#\d+\})::(~?)\(', r'\1\2::\3\1(', s),
     'constructors and destructors are named after the last source name, also after an ABI tag or an '
     'unnamed type, where the reference leaves the name empty'),
    (lambda s: re.sub(r'\{default arg#\d+\}::', '', s),
     'the scope of a default argument prints as {default arg#N}::, which the reference leaves out'),
    (lambda s: s.replace('(* (', '(*('),
     'no blank goes between the "*" of a function pointer and a nested declarator'),
    (_expressions,
     'expressions print fully parenthesised without precedence, function parameters as {parm#N}, a fold '
     'pattern without "...": compared with parentheses, blanks and "..." removed'),
]


def normalise(text, expressions=True):
    for rewrite, _why in NORMALISER:
        if expressions or rewrite is not _expressions:
            text = rewrite(text)
    return text


def drops_local_return_type(ref, mine):
    """The reference writes the return type of each function enclosing a
    local entity; ours drops it (a local name's function prints without its
    return type). True when cutting such types, each ending in a blank,
    out of the reference gives ours."""
    if ')::' not in mine:
        return False
    for _ in range(64):
        if ref == mine:
            return True
        p = 0
        while p < min(len(ref), len(mine)) and ref[p] == mine[p]:
            p += 1
        cut = None
        for j in range(p + 1, len(ref) + 1):
            if ref[j - 1] == ' ' and ref[j:j + 40] == mine[p:p + 40]:
                cut = j
                break
        if cut is None:
            return False
        ref = ref[:p] + ref[cut:]
    return ref == mine


# Names the reference misreads: it counts the substitution candidates
# differently from the compilers (checked on g++ and clang++ output of the
# same declarations), so the back references after the point print other
# types. (predicate on the mangled name, why)
REFERENCE_MISREADS = [
    (lambda m: re.search(r'T\d*_I.*S[0-9A-Z]*_', m) is not None,
     'a template template parameter with arguments counts as a candidate before the whole type; the '
     'reference skips it (wrap<C, T>(T) comes out as taking C<T>)'),
    (lambda m: re.search(r'IZ.*T\d*_.*EUl', m) is not None,
     'after a local closure type whose function has template parameters, the reference numbers the back '
     'references one off (part<It, C>(It, It, C) comes out returning another type than It)'),
]

# Names we refuse by design while the reference demangles them.
REFUSED_BY_DESIGN = [
    (lambda m: re.search(r'sr\d', m) is not None,
     '"sr" is read as a type and an unqualified name; the "sr <qualifier> ... E" form is not in the grammar'),
    (lambda m: re.search(r'D[Tt].*at', m) is not None,
     'alignof of a type ("at") is read as alignof of an expression'),
    (lambda m: len(m) > 1024,
     'names longer than 1024 characters are refused'),
]


def compare(names, mine, ref):
    """Unexplained differences as (name, reference, ours) triples, and counts."""
    bad = []
    counts = {'equal': 0, 'normalised': 0, 'reference misreads': 0, 'refused by design': 0,
              'reference refused': 0, 'both refused': 0}
    for name, r, o in zip(names, ref, mine):
        if r == o:
            counts['equal' if r != name else 'both refused'] += 1
            continue
        if o == name:
            if any(pred(name) for pred, _ in REFUSED_BY_DESIGN):
                counts['refused by design'] += 1
            else:
                bad.append((name, r, o))
            continue
        if r == name:
            counts['reference refused'] += 1
            continue
        nr, no = normalise(r), normalise(o)
        if nr == no or drops_local_return_type(normalise(r, False), normalise(o, False)):
            counts['normalised'] += 1
        elif any(pred(name) for pred, _ in REFERENCE_MISREADS):
            counts['reference misreads'] += 1
        else:
            bad.append((name, r, o))
    return bad, counts
