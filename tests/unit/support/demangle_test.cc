// The demanglers: one table per scheme (Itanium C++, Ada, D, Rust), the style
// dispatch, the C++ entry points with their limits, and hostile names.
#include "support/demangle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A demangler result as a string; "<null>" for a refusal.
std::string take(char *result) {
  // The demanglers report a refusal with a null pointer, which must not reach the string
  // constructor. The marker text lets a table hold refusals and results in the same column.
  if (result == nullptr) return "<null>";
  std::string text(result);
  // The result is heap memory owned by the caller, so it is released here once the text has been
  // copied.
  std::free(result);
  return text;
}

// With this option the parameter list is printed and the whole name must parse. With NO, "_Z3foov"
// prints as "foo" instead of "foo()".
constexpr int P = DEMANGLE_PARAMS;
constexpr int NO = DEMANGLE_NO_OPTS;

// One call of cplus_demangle_v3 and its exact result. The options are part of the case because the
// same name can be valid under one set and refused under another.
struct CxxCase {
  const char *mangled;
  int options;
  const char *expected;  // "<null>" when refused
};

// Some rows only make sense side by side. "_Z3foovE" has a stray "E": with P it is refused, with
// NO the text after the name is ignored. In "_Z1f1AS_" the reference S_ means the first candidate,
// A, giving f(A, A); "_Z1f1AS0_" asks for a second candidate that does not exist yet and is
// refused. Very large numbers check for wrapping: 4294967296 is 2 to the 32nd, so in 32 bits the
// template parameter index would turn into 0 and name a real parameter.
const CxxCase kCxxCases[] = {
    // Entry points and top level.
    {"_Z3foov", NO, "foo"},
    {"_Z3foov", P, "foo()"},
    {"_Z3foovE", P, "<null>"},
    {"_Z3foovE", NO, "foo"},
    {"i", NO, "<null>"},
    {"i", DEMANGLE_TYPES, "int"},
    {"_GLOBAL__I_main", P, "global constructors keyed to main"},
    {"_GLOBAL__D__Z3foov", P, "global destructors keyed to foo()"},
    {"_GLOBAL__I_", P, "<null>"},
    {"_ZN3foo3barEi", P, "foo::bar(int)"},
    // Names, special names, substitutions.
    {"_ZN12_GLOBAL__N_13fooEv", P, "(anonymous namespace)::foo()"},
    {"_ZN9_GLOBAL_N3fooEv", P, "_GLOBAL_N::foo()"},
    {"_Z3foov.constprop.0.isra.1", P, "foo() [clone .constprop.0] [clone .isra.1]"},
    {"_Z3foov.constprop.0.isra.1", NO, "foo"},
    {"_Z3foov.1", P, "foo() [clone .1]"},
    {"_Z3foov.", P, "<null>"},
    {"_ZNSsC1Ev", P, "std::basic_string<char, std::char_traits<char>, std::allocator<char> >::basic_string()"},
    {"_ZNSs4sizeEv", P, "std::string::size()"},
    {"_Z1fSs", P | DEMANGLE_VERBOSE, "f(std::basic_string<char, std::char_traits<char>, std::allocator<char> >)"},
    {"_Z1fSs", P, "f(std::string)"},
    {"_ZN1AD3Ev", P, "<null>"},
    {"_ZN1AC6Ev", P, "<null>"},
    {"_ZN1AD0Ev", P, "A::~A()"},
    {"_Z1f1AS0_", P, "<null>"},
    {"_Z1f1AS_", P, "f(A, A)"},
    {"_ZZ3foovE3bar", P, "foo()::bar"},
    {"_ZZ3foovEs", P, "foo()::string literal"},
    {"_ZZ3foovE3bar_0", P, "foo()::bar"},
    {"_ZZ3foovE3bar__12_", P, "foo()::bar"},
    {"_ZZ3foovE3bar__12", P, "<null>"},
    {"_ZTV3Foo", P, "vtable for Foo"},
    {"_ZTI3Foo", P, "typeinfo for Foo"},
    {"_ZTS3Foo", P, "typeinfo name for Foo"},
    {"_ZTT3Foo", P, "VTT for Foo"},
    {"_ZThn8_N1A1fEv", P, "non-virtual thunk to A::f()"},
    {"_ZTv0_n24_N1A1fEv", P, "virtual thunk to A::f()"},
    {"_ZTch0_h8_N1A1fEv", P, "covariant return thunk to A::f()"},
    {"_ZTCN1A1BE0_1C", P, "construction vtable for C-in-A::B"},
    {"_ZTH1x", P, "TLS init function for x"},
    {"_ZTW1x", P, "TLS wrapper function for x"},
    {"_ZGV1x", P, "guard variable for x"},
    {"_ZGR1x0", P, "reference temporary #0 for x"},
    {"_ZGTt1fv", P, "transaction clone for f()"},
    {"_ZGTn1fv", P, "non-transaction clone for f()"},
    {"_ZN3FooB5cxx113barEv", P, "Foo[abi:cxx11]::bar()"},
    {"_Z1fB3tagv", P, "f[abi:tag]()"},
    {"_ZN1AUt_E", P, "A::{unnamed type#1}"},
    {"_ZZ1fvEN1AUt0_E", P, "f()::A::{unnamed type#2}"},
    {"_Z4funcILi3EEvv", P, "void func<3>()"},
    {"_Z3fooIiEvT_", NO, "foo<int>"},
    {"_Z1fILb1EEvv", P, "void f<true>()"},
    {"_Z3foo6Hello", P, "<null>"},  // the length runs past the end
    {"_Z4294967299f", P, "<null>"},  // a length that overflows must not wrap to a small one
    {"_Z1fiSZZZZZZZZZZZZZZ_", P, "<null>"},
    {"_Z1fIiEvT4294967296_", P, "<null>"},
    {"_ZZ1fvEd_1aE1b", P, "<null>"},
    {"_ZZ1fvEd_N1a1bE", P, "f()::{default arg#1}::a::b"},
    // The printer: declarators, qualifiers, references, lists.
    {"_Z1fPFPFivEvE", P, "f(int (*(*)())())"},
    {"_ZNK3Foo3barEv", P, "Foo::bar() const"},
    {"_ZNKR3Foo3barEv", P, "Foo::bar() const &"},
    {"_ZNO3Foo3barEv", P, "Foo::bar() &&"},
    {"_Z1fRA3_i", P, "f(int (&) [3])"},
    {"_Z1fA2_A3_i", P, "f(int [2][3])"},
    {"_Z1fPA3_i", P, "f(int (*) [3])"},
    {"_Z1fA3_Pi", P, "f(int* [3])"},
    {"_Z1fRKA3_i", P, "f(int const (&) [3])"},
    {"_Z1fIiJEEvv", P, "void f<int>()"},
    {"_Z1fI1AI1BEEvv", P, "void f<A<B> >()"},
    {"_Z1fIRiEvRT_", P, "void f<int&>(int&)"},
    {"_Z1fIOiEvRT_", P, "void f<int&&>(int&)"},
    {"_Z1fIRiEvOT_", P, "void f<int&>(int&)"},
    {"_ZZ1fvENKUlvE_clEv", P, "f()::{lambda()#1}::operator()() const"},
    {"_ZZ1fvENKUliE0_clEi", P, "f()::{lambda(int)#2}::operator()(int) const"},
    {"_ZZ1fvENK1a1bIiEEiT_", P, "int f()::a::b<int>(int) const"},
    // Closure and unnamed types count as candidates only within the prefix or
    // type that holds them (both compilers' manglings of f(T, U, U*)).
    {"_Z6apply3IZ1gvEUliE_1SEvT_T0_PS3_", P, "void apply3<g()::{lambda(int)#1}, S>(g()::{lambda(int)#1}, S, S*)"},
    {"_Z1fIN1AUt_ES0_EvT_T0_PS3_", P, "void f<A::{unnamed type#1}, A>(A::{unnamed type#1}, A, A*)"},
    {"_Z4partIP3UpdIP2BBEZ5legalIS2_Ev3ArrIS0_IT_EEbEUlRKS3_SB_E_ES7_S7_S7_T0_", P,
     "Upd<BB*>* part<Upd<BB*>*, legal<BB*>(Arr<Upd<BB*> >, bool)::{lambda(Upd<BB*> const&, Upd<BB*> const&)#1}>"
     "(Upd<BB*>*, Upd<BB*>*, legal<BB*>(Arr<Upd<BB*> >, bool)::{lambda(Upd<BB*> const&, Upd<BB*> const&)#1})"},
    {"_ZZ1fvENKUlvE_clEv", P, "f()::{lambda()#1}::operator()() const"},
    // A template template parameter with arguments: the bare parameter is a
    // candidate too (both compilers' mangling of wrap<C, T>(T)).
    {"_Z4wrapI3BoxiET_IT0_ES2_", P, "Box<int> wrap<Box, int>(int)"},
    {"_ZZ1fvENKUlvE_clES_", P, "f()::{lambda()#1}::operator()({lambda()#1}) const"},
    {"_Z1fPU3fooi", P, "f(int foo*)"},
    {"_Z1fv", P, "f()"},
    {"_Z1fvv", P, "f(void, void)"},
    {"_Z1fPFivE", P, "f(int (*)())"},
    {"_Z1fM1AKFvvE", P, "f(void (A::*)() const)"},
    {"_Z1fM1Ai", P, "f(int A::*)"},
    {"_Z1fA10_i", P, "f(int [10])"},
    {"_Z1fA_i", P, "f(int [])"},
    {"_Z1fDv4_f", P, "f(float __vector(4))"},
    {"_Z1fIiEvT_", P, "void f<int>(int)"},
    {"_Z1fILi5EEvv", P, "void f<5>()"},
    {"_Z1fILin5EEvv", P, "void f<-5>()"},
    {"_Z1fILb2EEvv", P, "void f<(bool)2>()"},
    {"_Z1fILc65EEvv", P, "void f<(char)65>()"},
    {"_Z1fILj5EEvv", P, "void f<5u>()"},
    {"_Z1fILm5EEvv", P, "void f<5ul>()"},
    {"_Z1fILx5EEvv", P, "void f<5ll>()"},
    {"_Z1fILd4010000000000000EEvv", P, "void f<(double)[4010000000000000]>()"},
    {"_Z1fIL1E3EEvv", P, "void f<(E)3>()"},
    {"_Z1fDn", P, "f(decltype(nullptr))"},
    {"_Z1fDa", P, "f(auto)"},
    {"_Z1fDc", P, "f(decltype(auto))"},
    {"_Z1fDs", P, "f(char16_t)"},
    {"_Z1fCd", P, "f(double _Complex)"},
    {"_Z1fnoe", P, "f(__int128, unsigned __int128, long double)"},
    {"_Z1fz", P, "f(...)"},
    {"_Z1fiz", P, "f(int, ...)"},
    {"_Z1fPVKi", P, "f(int const volatile*)"},
    {"_Z1fPrKi", P, "f(int const restrict*)"},
    {"_Z1fPFvvEDoE", P, "<null>"},
    {"_Z1fPDoFvvE", P, "f(void (*)() noexcept)"},
    {"_Z1fPDxFvvE", P, "f(void (*)() transaction_safe)"},
    {"_Z1fPDwiEFvvE", P, "f(void (*)() throw(int))"},
    {"_Z1fu3foo", P, "f(foo)"},
    {"_Z1fDF16_", P, "<null>"},
    {"_Z1fDFi1s", P, "f(_Sat _Fract)"},
    {"_Z1fDF1i1s", P, "f(_Sat _Accum)"},
    {"_Z1fDF1l1n", P, "f(long _Accum)"},
    // Operators and expressions.
    {"_ZN1AplERKS_", P, "A::operator+(A const&)"},
    {"_ZN1AnwEm", P, "A::operator new(unsigned long)"},
    {"_ZN1AdaEPv", P, "A::operator delete[](void*)"},
    {"_ZN1AcviEv", P, "A::operator int()"},
    {"_ZN1AclEv", P, "A::operator()()"},
    {"_ZN1AixEi", P, "A::operator[](int)"},
    {"_ZN1AssERKS_", P, "A::operator<=>(A const&)"},
    {"_ZN1AorERKS_", P, "A::operator|(A const&)"},
    {"_ZN1AooERKS_", P, "A::operator||(A const&)"},
    {"_ZN1AoRERKS_", P, "A::operator|=(A const&)"},
    {"_ZN1AawEv", P, "A::operator co_await()"},
    {"_Zli3_kmy", P, "operator\"\" _km(unsigned long long)"},
    {"_ZN1Av23fooEv", P, "A::operator foo()"},
    {"_ZN1AnxEv", P, "<null>"},
    {"_Z1fIiEDTplfp_Li1EET_", P, "decltype ({parm#1}+(1)) f<int>(int)"},
    {"_Z1fILi1EEvRAgtT_Li0E_i", P, "void f<1>(int (&) [((1)>(0))])"},
    {"_Z1fIJidEEvDpT_", P, "void f<int, double>(int, double)"},
    {"_Z1fIJidEEvDTsZT_E", P, "void f<int, double>(decltype (2))"},
    {"_Z1fIJidEEvDTsPDpT_EE", P, "void f<int, double>(decltype (2))"},
    {"_Z1fIiEvDTcl1gfp_EE", P, "void f<int>(decltype (g({parm#1})))"},
    {"_Z1fIiEvDTcvT_fp_E", P, "void f<int>(decltype ((int){parm#1}))"},
    {"_Z1fIiEvDTscT_fp_E", P, "void f<int>(decltype (static_cast<int>({parm#1})))"},
    {"_Z1fIiEvDTstT_E", P, "void f<int>(decltype (sizeof (int)))"},
    {"_Z1fIiEvDTszfp_E", P, "void f<int>(decltype (sizeof {parm#1}))"},
    {"_Z1fIiEvDTppfp_E", P, "void f<int>(decltype ({parm#1}++))"},
    {"_Z1fIiEvDTpp_fp_E", P, "void f<int>(decltype (++{parm#1}))"},
    {"_Z1fIiEvDTixfp_Li0EE", P, "void f<int>(decltype ({parm#1}[0]))"},
    {"_Z1fIiEvDTqufp_fp_fp_E", P, "void f<int>(decltype ({parm#1}?{parm#1} : {parm#1}))"},
    {"_Z1fIiEvDTtwfp_E", P, "void f<int>(decltype (throw {parm#1}))"},
    {"_Z1fIiEvDTtrE", P, "void f<int>(decltype (throw))"},
    {"_Z1fIiEvDTnw_T_EE", P, "void f<int>(decltype (new int))"},
    {"_Z1fIiEvDTnw_T_piLi1EEE", P, "void f<int>(decltype (new int(1)))"},
    {"_Z1fIiEvDTdtfp_1xE", P, "void f<int>(decltype ({parm#1}.x))"},
    {"_Z1fIiEvDTptfp_1xE", P, "void f<int>(decltype ({parm#1}->x))"},
    {"_Z1fIiEvDTgsnw_T_EE", P, "void f<int>(decltype (::new int))"},
    {"_Z1fIiEvDTadsr1A1fE", P, "void f<int>(decltype (&A::f))"},
    {"_Z1fIJiEEvDTflplfp_E", P, "void f<int>(decltype ((...+{parm#1})))"},
    {"_Z1fIJiEEvDTfrplfp_E", P, "void f<int>(decltype (({parm#1}+...)))"},
    {"_Z1fIJiEEvDTfLplLi0Efp_E", P, "void f<int>(decltype (((0)+...+{parm#1})))"},
    {"_Z1fIJiEEvDTspfp_E", P, "void f<int>(decltype ({parm#1}...))"},
    {"_Z1fIiEvDTtlT_Li1EEE", P, "void f<int>(decltype (int{1}))"},
    {"_Z1fIiEvDTilLi1ELi2EEE", P, "void f<int>(decltype ({1, 2}))"},
    {"_Z1fIiEvDTcmfp_fpTE", P, "void f<int>(decltype ({parm#1},this))"},
    {"_Z1fIiEvDTngfp_E", P, "void f<int>(decltype (-{parm#1}))"},
    {"_Z1fIiEvDTonplfp_E", P, "<null>"},
    {"_ZN1AIiEcvT_IiEEv", P, "A<int>::operator int<int>()"},
    {"_ZN1A1fIiEEvNS_IT_E1BE", P, "void A::f<int>(A<int>::B)"},
    // Empty packs in the middle of a list print no extra separator.
    {"_Z1fIJEEviDpT_i", P, "void f<>(int, int)"},
    {"_Z1fIJEEvDpT_i", P, "void f<>(int)"},
    {"_Z1fIJEiEvDpT_T0_", P, "void f<int>(int)"},
};

// The loop uses EXPECT, so one wrong row does not hide the others. The message names the mangled
// text and the options, since the same text occurs with different options.
TEST(DemangleItanium, Table) {
  for (const CxxCase &c : kCxxCases) {
    EXPECT_EQ(take(cplus_demangle_v3(c.mangled, c.options)), c.expected)
        << c.mangled << " options " << c.options;
  }
}

// Java style joins names with dots and leaves out the pointer mark, so "Pi" prints as int.
TEST(DemangleItanium, JavaForms) {
  EXPECT_EQ(take(java_demangle_v3("_ZN4java4lang6Object8toStringEv")), "java.lang.Object.toString()");
  // "__U41_" is an escaped character given by its hex code: 0x41 is 'A', so "__U41_bar" becomes
  // "Abar". In the next case an 'x' stands where the closing underscore is required, and the name
  // is kept as it is.
  EXPECT_EQ(take(cplus_demangle_v3("_ZN3foo9__U41_barEPi", DEMANGLE_JAVA | P)), "foo.Abar(int)");
  EXPECT_EQ(take(cplus_demangle_v3("_ZN3foo10__U41x_barEPi", DEMANGLE_JAVA | P)), "foo.__U41x_bar(int)");
  // A template function's mangled name carries its return type, here "Pi" before the empty
  // parameter list "v". The Java form prints it after the parentheses.
  EXPECT_EQ(take(java_demangle_v3("_ZN4java4lang6Object1fIiEEPiv")), "java.lang.Object.f<int>()int");
  EXPECT_EQ(take(java_demangle_v3("_ZN4java4lang6Object1fEb")), "java.lang.Object.f(boolean)");
  // The length 5 covers "_a$Sb", including the underscore. "$S" stands for a slash; an unknown
  // escape such as "$x" makes the whole name invalid.
  EXPECT_EQ(take(cplus_demangle_v3("_ZGr5_a$Sb", P)), "java resource a/b");
  EXPECT_EQ(take(cplus_demangle_v3("_ZGr5_a$xb", P)), "<null>");
}

// All three names are template functions, because those carry a return type. "PFivE" is a pointer
// to a function returning int, and without an option its declarator has to wrap around the
// function's own name and parameters, as the last case shows.
TEST(DemangleItanium, ReturnTypeOptions) {
  EXPECT_EQ(take(cplus_demangle_v3("_Z1fIiEPFivET_", P | DEMANGLE_RET_DROP)), "f<int>(int)");
  EXPECT_EQ(take(cplus_demangle_v3("_Z1fIiEiT_", P | DEMANGLE_RET_POSTFIX)), "f<int>(int)int");
  EXPECT_EQ(take(cplus_demangle_v3("_Z1fIiEPFivET_", P)), "int (*f<int>(int))()");
}

// Collects callback pieces, checking that each is terminated at its length.
struct Pieces {
  // Each callback adds one entry, so the tests can check the size of the single pieces as well as
  // the joined text.
  std::vector<std::string> parts;
  bool terminated = true;
  // A static member can be passed as a plain function pointer; the object to fill travels through
  // the opaque argument.
  static void add(const char *piece, size_t length, void *opaque) {
    auto *self = static_cast<Pieces *>(opaque);
    // The callback also gets the length, but the byte just after the piece must be readable and
    // zero. One failure clears the flag for good.
    if (piece[length] != '\0') self->terminated = false;
    self->parts.emplace_back(piece, length);
  }
  std::string joined() const {
    std::string all;
    for (const std::string &p : parts) all += p;
    return all;
  }
};

// The output has 721 characters: "f(", one name of 10, 59 more with a separator of 2, and ")".
// With at most 255 characters in a piece it needs at least three, so the text is cut at boundaries
// that fall inside names.
TEST(DemangleItanium, LongOutputArrivesInPiecesWithoutLoss) {
  std::string mangled = "_Z1f";
  std::string expected = "f(";
  for (int i = 0; i < 60; i++) {
    // The name is spelled out every time instead of using a back reference. The 60 copies of 12
    // characters make 724 with the prefix, which stays under the length limit of 1024.
    mangled += "10abcdefghij";
    expected += i == 0 ? "abcdefghij" : ", abcdefghij";
  }
  expected += ")";
  Pieces pieces;
  // A return value of 1 means success. The pieces already delivered are only meaningful then, so
  // this is an ASSERT.
  ASSERT_EQ(cplus_demangle_v3_callback(mangled.c_str(), P, Pieces::add, &pieces), 1);
  EXPECT_GT(pieces.parts.size(), 2u);
  for (const std::string &p : pieces.parts) EXPECT_LE(p.size(), 255u);
  EXPECT_TRUE(pieces.terminated);
  EXPECT_EQ(pieces.joined(), expected);
}

// A valid name of exactly n characters: f(int, int, ..., int).
std::string name_of_length(size_t n) {
  std::string s = "_Z1f";
  // n must be at least 4, the length of the prefix: the subtraction is unsigned and would wrap to
  // a huge count. For n = 1024 it appends 1020 parameters of type int.
  s.append(n - s.size(), 'i');
  return s;
}

// 1024 characters is the last accepted length. DEMANGLE_NO_RECURSE_LIMIT lifts the check, which
// shows that the name of 1025 is refused for its length and not for its contents.
TEST(DemangleItanium, LengthLimit) {
  EXPECT_NE(take(cplus_demangle_v3(name_of_length(1024).c_str(), P)), "<null>");
  EXPECT_EQ(take(cplus_demangle_v3(name_of_length(1025).c_str(), P)), "<null>");
  EXPECT_NE(take(cplus_demangle_v3(name_of_length(1025).c_str(), P | DEMANGLE_NO_RECURSE_LIMIT)), "<null>");
}

TEST(DemangleItanium, NestedFunctionTypesStopAtTheLimit) {
  // f(void (*)(void (*)(...))) nested 2100 deep: 2100 function types.
  std::string inner = "v";
  std::string mangled = "_Z1f";
  // Each "PFv" opens a pointer to a function returning void, and what follows is that function's
  // parameter list. The innermost list is the single "v" added after the loop, and the run of "E"
  // closes the function types again.
  for (int i = 0; i < 2100; i++) mangled += "PFv";
  mangled += "v";
  for (int i = 0; i < 2100; i++) mangled += "E";
  EXPECT_EQ(take(cplus_demangle_v3(mangled.c_str(), P | DEMANGLE_NO_RECURSE_LIMIT)), "<null>")
      << "the parse nesting guard must stop a deep name even without the recursion limit";
  // Without the option the length alone is enough to refuse it: the name has 8405 characters.
  EXPECT_EQ(take(cplus_demangle_v3(mangled.c_str(), P)), "<null>");
}

TEST(DemangleItanium, PointerChainsBeyondTheStackGuardFail) {
  // This name is well formed, so only the guard can refuse it. The parser must give up in time
  // instead of using one stack frame per pointer until the stack ends.
  std::string mangled = "_Z1f" + std::string(100000, 'P') + "i";
  EXPECT_EQ(take(cplus_demangle_v3(mangled.c_str(), P | DEMANGLE_NO_RECURSE_LIMIT)), "<null>");
  std::string nested = "_Z1f";
  // Each unit opens a nested name and a template argument list, so the descent goes through other
  // parsing functions than the pointer chain does. Nothing is ever closed; what matters is that
  // the refusal comes without exhausting the stack.
  for (int i = 0; i < 50000; i++) nested += "N1aI";
  EXPECT_EQ(take(cplus_demangle_v3(nested.c_str(), P | DEMANGLE_NO_RECURSE_LIMIT)), "<null>");
}

TEST(DemangleItanium, PrintDepthLimit) {
  // 1100 nested pointers parse (within the stack guard) but print deeper
  // than the printer allows.
  std::string mangled = "_Z1f" + std::string(1100, 'P') + "i";
  // The name has 1105 characters, so the option is needed to get past the length limit and reach
  // the printer.
  EXPECT_EQ(take(cplus_demangle_v3(mangled.c_str(), P | DEMANGLE_NO_RECURSE_LIMIT)), "<null>");
  // 1000 pointers make 1005 characters, which passes the length limit without the option and also
  // stays within the printer's depth.
  std::string shallow = "_Z1f" + std::string(1000, 'P') + "i";
  EXPECT_NE(take(cplus_demangle_v3(shallow.c_str(), P)), "<null>");
}

// Substitution n as mangled: S_, S0_, S1_ ... SA_ ...
std::string seq_id(int n) {
  // Candidate 0 has no digits at all, so the number written for the others is one less than their
  // index.
  if (n == 0) return "S_";
  std::string digits;
  // Digits come out lowest first and are therefore inserted at the front. For n = 11, v is 10 and
  // gives "SA_"; for n = 37, v is 36, which puts down '0', then '1' before it, and gives "S10_".
  for (int v = n - 1;; v /= 36) {
    digits.insert(digits.begin(), "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[v % 36]);
    if (v < 36) break;
  }
  return "S" + digits + "_";
}

// f(A, B<A, A>, B<B<A, A>, B<A, A> >, ...): each level holds the previous
// level twice through back references, so the output doubles per level.
std::string doubling_name(int levels) {
  std::string mangled = "_Z1f1A";  // A is candidate 0
  for (int i = 0; i < levels; i++) {
    // "B" and then B<...> are candidates 2i + 1 and 2i + 2.
    std::string prev = seq_id(i == 0 ? 0 : 2 * i);
    // Two levels give "_Z1f1A1BIS_S_E1BIS1_S1_E": S_ is A, and S1_ is candidate 2, the finished
    // B<A, A>. The inner "1B" is spelled out at every level, which keeps the numbering at two
    // candidates per level.
    mangled += "1BI" + prev + prev + "E";
  }
  return mangled;
}

TEST(DemangleItanium, ExponentialOutputFailsQuickly) {
  std::string mangled = doubling_name(40);
  // Below the length limit, a refusal can only come from the size of the output. Each level adds
  // at most 12 characters to the name, while level 40 would print A about 2 to the 40th times.
  ASSERT_LT(mangled.size(), 1024u);
  // steady_clock does not jump when the system time is set, so the difference is a real duration.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(take(cplus_demangle_v3(mangled.c_str(), P)), "<null>");
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Not a benchmark: without the cap this would run for hours.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), 20);
}

TEST(DemangleItanium, OutputCapBoundary) {
  // A small case with its full expansion shows that the generated names are valid, so the null
  // that ends the loop below means the cap and not a malformed name.
  std::string small = doubling_name(2);
  EXPECT_EQ(take(cplus_demangle_v3(small.c_str(), P)), "f(A, B<A, A>, B<B<A, A>, B<A, A> >)");
  // The largest level that stays below 1 MiB succeeds; one more fails.
  int level = 1;
  size_t size = 0;
  // The loop ends at the first level that is refused; size then still holds the length from the
  // level before it.
  for (;; level++) {
    char *out = cplus_demangle_v3(doubling_name(level).c_str(), P);
    if (out == nullptr) break;
    size = std::strlen(out);
    std::free(out);
  }
  // Each level roughly doubles the output, so the last accepted one should fill about half of the
  // limit or more. A quarter leaves slack and still fails if the cap strikes much too early.
  EXPECT_GT(size, DEMANGLE_OUTPUT_LIMIT / 4) << "level " << level;
  EXPECT_LE(size, DEMANGLE_OUTPUT_LIMIT);
}

// This drives the parser and the printer separately, as a caller with its own node storage would,
// to see how the size estimate turns into an allocation.
TEST(DemangleItanium, PrintEstimateAllocation) {
  demangle_parser di;
  const char *mangled = "_Z3foov";
  // Initialization works out from the length how many nodes and substitution slots the parse may
  // need. The caller must supply both arrays before parsing starts.
  cplus_demangle_init_info(mangled, P, std::strlen(mangled), &di);
  // The vectors must stay alive and keep their size until the last print below, since the parser
  // was handed plain pointers to their elements.
  std::vector<demangle_node> comps(di.num_comps);
  std::vector<demangle_node *> subs(di.num_subs);
  di.comps = comps.data();
  di.subs = subs.data();
  demangle_node *tree = cplus_demangle_mangled_name(&di, 1);
  // The prints below would use the tree, so a failed parse has to end the test here.
  ASSERT_NE(tree, nullptr);
  size_t allocated = 0;
  EXPECT_EQ(take(cplus_demangle_print(P, tree, 5, &allocated)), "foo()");
  // "foo()" needs 6 bytes with its terminator. The estimate of 5 is rounded up to 8, the next
  // power of two, which is already enough.
  EXPECT_EQ(allocated, 8u);
  EXPECT_EQ(take(cplus_demangle_print(P, tree, 0, &allocated)), "foo()");
  EXPECT_EQ(allocated, 8u);  // 2, 4, 8 by doubling for 6 bytes
  EXPECT_EQ(take(cplus_demangle_print(P, tree, 100, &allocated)), "foo()");
  // The estimate sets the starting size even if the text is far shorter: 128 is the first power of
  // two that holds 100.
  EXPECT_EQ(allocated, 128u);
}

// Both functions return the kind of constructor or destructor, or 0 for any other name. Every kind
// is therefore non-zero, and a constructor must give 0 when asked about as a destructor, and the
// other way round.
TEST(DemangleItanium, ConstructorAndDestructorTests) {
  EXPECT_EQ(is_orvyn_v3_mangled_ctor("_ZN3FooC2Ev"), CTOR_BASE_OBJECT);
  EXPECT_EQ(is_orvyn_v3_mangled_dtor("_ZN3FooC2Ev"), 0);
  EXPECT_EQ(is_orvyn_v3_mangled_dtor("_ZN3FooD0Ev"), DTOR_DELETING);
  EXPECT_EQ(is_orvyn_v3_mangled_ctor("_ZN3FooD0Ev"), 0);
  EXPECT_EQ(is_orvyn_v3_mangled_ctor("_Z3foov"), 0);
  EXPECT_EQ(is_orvyn_v3_mangled_dtor("_Z3foov"), 0);
  // The constructor is found behind template arguments as well: this is the one of A<int>.
  EXPECT_EQ(is_orvyn_v3_mangled_ctor("_ZN1AIiEC1Ev"), CTOR_COMPLETE_OBJECT);
  // No length limit here: the arrays grow with the name.
  std::string longer = "_ZN" + std::string(1500, '\0') + "E";
  longer = "_ZN4abcd";
  // The finished name has 1512 characters, well past the 1024 that cplus_demangle_v3 accepts by
  // default.
  for (int i = 0; i < 300; i++) longer += "4abcd";
  longer += "C1Ev";
  EXPECT_EQ(is_orvyn_v3_mangled_ctor(longer.c_str()), CTOR_COMPLETE_OBJECT);
}

TEST(DemangleItanium, FillFunctions) {
  demangle_node node{};
  demangle_node name{};
  ASSERT_EQ(cplus_demangle_fill_name(&name, "A", 1), 1);
  // A known kind is set first so that the check after the refused calls can notice a write to the
  // node.
  node.kind = COMP_NAME;
  // 6 and 0 lie just outside the valid constructor kinds. A fill function returns 0 for bad
  // arguments and 1 when it has filled the node.
  EXPECT_EQ(cplus_demangle_fill_ctor(&node, static_cast<ctor_kind>(6), &name), 0);
  EXPECT_EQ(cplus_demangle_fill_ctor(&node, static_cast<ctor_kind>(0), &name), 0);
  EXPECT_EQ(node.kind, COMP_NAME) << "a refused fill leaves the node as it was";
  EXPECT_EQ(cplus_demangle_fill_ctor(&node, CTOR_OBJECT_GROUP, &name), 1);
  EXPECT_EQ(node.kind, COMP_CTOR);
  EXPECT_EQ(cplus_demangle_fill_dtor(&node, static_cast<dtor_kind>(6), &name), 0);
  // The kind is valid here, so the refusal is due to the missing name.
  EXPECT_EQ(cplus_demangle_fill_dtor(&node, DTOR_DELETING, nullptr), 0);
  // An empty name is refused even with a valid pointer, and so is a null pointer with a length.
  EXPECT_EQ(cplus_demangle_fill_name(&node, "x", 0), 0);
  EXPECT_EQ(cplus_demangle_fill_name(&node, nullptr, 1), 0);
  // The number is the operand count of the operator, which may not be negative.
  EXPECT_EQ(cplus_demangle_fill_extended_operator(&node, -1, &name), 0);
  EXPECT_EQ(cplus_demangle_fill_extended_operator(&node, 2, &name), 1);
  EXPECT_EQ(node.kind, COMP_EXTENDED_OPERATOR);
}

// A strict comparison also rules out duplicate codes, for which a binary search could return
// either entry.
TEST(DemangleItanium, OperatorTableIsSortedForTheBinarySearch) {
  for (int i = 1; i < cplus_demangle_operator_count; i++) {
    EXPECT_LT(std::strcmp(cplus_demangle_operators[i - 1].code, cplus_demangle_operators[i].code), 0)
        << cplus_demangle_operators[i].code;
    // The length is stored beside the text, so an edited name with an old length would print cut
    // short or run past its end.
    EXPECT_EQ(static_cast<size_t>(cplus_demangle_operators[i].len), std::strlen(cplus_demangle_operators[i].name))
        << cplus_demangle_operators[i].code;
  }
}

// ---------------------------------------------------------------------------
// Dispatch.

class DemangleDispatch : public ::testing::Test {
 protected:
  // The style is global to the process. Without the reset, a test that chose a style would change
  // the results of every later test that relies on the automatic choice.
  void TearDown() override { cplus_demangle_set_style(demangling_auto); }
};

TEST_F(DemangleDispatch, Styles) {
  EXPECT_EQ(cplus_demangle_name_to_style("rust"), demangling_rust);
  // Names are matched with their case; anything not found gives demangling_unknown.
  EXPECT_EQ(cplus_demangle_name_to_style("Rust"), demangling_unknown);
  EXPECT_EQ(cplus_demangle_name_to_style("none"), demangling_none);
  EXPECT_EQ(cplus_demangle_name_to_style("orvyn-v3"), demangling_orvyn_v3);
  // A value that is no known style is reported as unknown and must leave the current style alone,
  // which the next line checks. That check relies on the automatic style being in force when the
  // test starts.
  EXPECT_EQ(cplus_demangle_set_style(static_cast<demangling_style>(0x1234)), demangling_unknown);
  EXPECT_EQ(current_demangling_style, demangling_auto);
  EXPECT_EQ(cplus_demangle_set_style(demangling_dlang), demangling_dlang);
  EXPECT_EQ(current_demangling_style, demangling_dlang);
}

TEST_F(DemangleDispatch, Choices) {
  // No style is named in these options, so the current style decides. A style bit added to a call
  // takes its place for that call.
  const int PA = DEMANGLE_PARAMS | DEMANGLE_ANSI;
  EXPECT_EQ(take(cplus_demangle("_ZN3foo3barEi", PA)), "foo::bar(int)");
  // The trailing "17h" and 16 hex digits mark a Rust name. The C++ demangler would print the hash
  // as a last component, so its absence shows that Rust is tried before C++ in the automatic
  // style.
  EXPECT_EQ(take(cplus_demangle("_ZN3foo3bar17h0123456789abcdefE", PA)), "foo::bar");
  // An explicit style does not fall back: without the hash this is no Rust name, and the C++
  // reading from the first case is not tried.
  EXPECT_EQ(take(cplus_demangle("_ZN3foo3barEi", PA | DEMANGLE_RUST)), "<null>");
  // The automatic style does not try D or Ada names. The calls further down with the matching
  // option show that both texts are valid.
  EXPECT_EQ(take(cplus_demangle("_D4test3fooFiZv", PA)), "<null>");
  EXPECT_EQ(take(cplus_demangle("pkg__proc", PA)), "<null>");
  EXPECT_EQ(take(cplus_demangle("_D4test3fooFiZv", PA | DEMANGLE_DLANG)), "test.foo(int)");
  EXPECT_EQ(take(cplus_demangle("pkg__proc", PA | DEMANGLE_VESK)), "pkg.proc");
  EXPECT_EQ(take(cplus_demangle("_ZN4java4lang6Object8toStringEv", PA | DEMANGLE_JAVA)),
            "java.lang.Object.toString()");
  EXPECT_EQ(take(cplus_demangle("_Z1fv", PA | DEMANGLE_ORVYN_V3)), "f()");
  cplus_demangle_set_style(demangling_none);
  // With the style "none" the name comes back unchanged. It is still a heap copy of its own,
  // because take() frees it.
  EXPECT_EQ(take(cplus_demangle("_ZN3foo3barEi", PA)), "_ZN3foo3barEi");
  cplus_demangle_set_style(demangling_dlang);
  EXPECT_EQ(take(cplus_demangle("_D4test3fooFiZv", PA)), "test.foo(int)");
  EXPECT_EQ(take(cplus_demangle("_ZN3foo3barEi", PA)), "<null>");
}

// ---------------------------------------------------------------------------
// Ada.

TEST(DemangleAda, Table) {
  // Unlike the other demanglers, this one does not answer a bad name with null: it returns the
  // name in angle brackets. A refusal is therefore an ordinary expected text here.
  struct Case {
    const char *mangled;
    const char *expected;
  };
  // In "pkg__typSO__2" the double underscore becomes a dot, "SO" becomes 'Output, and the overload
  // number "__2" is dropped. A capital suffix that is not known, as in "pkg__typSX", spoils the
  // whole name instead of being printed in part. "Main" fails on its capital letter, and "<Main>"
  // shows that existing brackets are not doubled.
  const Case cases[] = {
      {"_ada_main", "main"},
      {"pkg__proc", "pkg.proc"},
      {"pkg__Oadd", "pkg.\"+\""},
      {"pkg__Oexpon", "pkg.\"**\""},
      {"pkg__proc__2", "pkg.proc"},
      {"pkg__proc__2_1", "pkg.proc"},
      {"pkg__proc__2Xnb", "pkg.proc"},
      {"pkg__rec___elabs", "pkg.rec'Elab_Spec"},
      {"pkg___elabb", "pkg'Elab_Body"},
      {"pkg__rec___assign", "pkg.rec.\":=\""},
      {"pkg__typSR", "pkg.typ'Read"},
      {"pkg__typSO__2", "pkg.typ'Output"},
      {"pkg__typSX", "<pkg__typSX>"},
      {"pkg__tskTKB", "pkg.tsk"},
      {"pkg__tskTK__inner", "pkg.tsk.inner"},
      {"pkg__tskTKX", "<pkg__tskTKX>"},
      {"pkg__objDF", "pkg.obj.Finalize"},
      {"pkg__objDA", "pkg.obj.Adjust"},
      {"pkg__objDB", "<pkg__objDB>"},
      {"pkg__protP", "pkg.prot"},
      {"pkg__protN", "pkg.prot"},
      {"pkg__entry_E12s", "pkg.entry"},
      {"pkg__entry_B3s", "pkg.entry"},
      {"pkg__entry_B3x", "<pkg__entry_B3x>"},
      {"pkg__nested.12", "pkg.nested"},
      {"pkg__nested.x", "<pkg__nested.x>"},
      {"pkg__procS", "<pkg__procS>"},
      {"pkg__proc_x", "pkg.proc_x"},
      {"pkg__Oxyz", "<pkg__Oxyz>"},
      {"Main", "<Main>"},
      {"<Main>", "<Main>"},
      {"pkg__E", "<pkg__E>"},
      {"pkg__procE", "<pkg__procE>"},
      {"", "<>"},
  };
  for (const Case &c : cases) EXPECT_EQ(take(ada_demangle(c.mangled, 0)), c.expected) << c.mangled;
}

TEST(DemangleAda, OutputLongerThanTheNameGrows) {
  // Every "Oand" (4 characters) prints as "and" in quotes (5): the output
  // outgrows any buffer sized from the name.
  std::string mangled = "p";
  std::string expected = "p";
  for (int i = 0; i < 200; i++) {
    mangled += "__Oand";
    expected += ".\"and\"";
  }
  // A wrong size would show up as lost or damaged text at the end, hence the comparison of the
  // complete output.
  EXPECT_EQ(take(ada_demangle(mangled.c_str(), 0)), expected);
  std::string reads = "p";
  std::string reads_expected = "p";
  // Each "__xSR" (5 characters) prints as ".x'Read" (7), so a name of 501 characters gives 701 and
  // the buffer has to grow.
  for (int i = 0; i < 100; i++) {
    reads += "__xSR";
    reads_expected += ".x'Read";
  }
  EXPECT_EQ(take(ada_demangle(reads.c_str(), 0)), reads_expected);
}

// ---------------------------------------------------------------------------
// D.

TEST(DemangleDlang, Table) {
  // The options are 0 for every row, so the table holds only names and results.
  struct Case {
    const char *mangled;
    const char *expected;
  };
  // In "_D4test3fooFiZv" the names carry their lengths, "F" opens the function type, "i" is its
  // parameter, "Z" ends the list and "v" is the return type, which must be present but is not
  // printed. "Q" and a distance refer back: in "_D4test__T3fooTiZQhFZv" the "Q" is at offset 17
  // and "h" means 7, which leads to the "3foo" at offset 10. 18446744073709551621 is 2 to the 64th
  // plus 5: as a name length it must not wrap to 5, while as an array size its digits are simply
  // copied.
  const Case cases[] = {
      {"_Dmain", "D main"},
      {"_D4test3fooFiZv", "test.foo(int)"},
      {"_D4test1xi", "test.x"},
      {"_D4test3fooFiZ", "<null>"},
      {"_D", "<null>"},
      {"", "<null>"},
      {"_Z3foo", "<null>"},
      {"_D4test3bar6__initZ", "initializer for test.bar"},
      {"_D4test3bar6__vtblZ", "vtable for test.bar"},
      {"_D4test3Bar7__ClassZ", "ClassInfo for test.Bar"},
      {"_D4test12__ModuleInfoZ", "ModuleInfo for test"},
      {"_D4test3Foo6__ctorMFZv", "test.Foo.this()"},
      {"_D4test3FooFxiZv", "test.Foo(const(int))"},
      {"_D4test3fooFPFZvZv", "test.foo(void() function)"},
      {"_D4test3fooFAyaZv", "test.foo(immutable(char)[])"},
      {"_D4test3fooFG4iZv", "test.foo(int[4])"},
      {"_D4test3fooFHiAyaZv", "test.foo(immutable(char)[][int])"},
      {"_D4test3fooFNaNbNfiZv", "test.foo(int)"},
      {"_D4test3fooFPUiZiZv", "test.foo(extern(C) int(int) function)"},
      {"_D4test3fooFDFNaZvZv", "test.foo(void() pure delegate)"},
      {"_D4test3fooFKiJiLiZv", "test.foo(ref int, out int, lazy int)"},
      {"_D4test3fooFiXv", "test.foo(int...)"},
      {"_D4test3fooFiYv", "test.foo(int, ...)"},
      {"_D4test3fooFNgiZv", "test.foo(inout(int))"},
      {"_D4test3fooFB2ihZv", "test.foo(Tuple!(int, ubyte))"},
      {"_D4test3fooFziZv", "test.foo(cent)"},
      {"_D4test3fooFzxZv", "<null>"},
      {"_D4test3fooFNxZv", "<null>"},
      {"_D4test3fooMxFZv", "test.foo() const"},
      {"_D4test__T3fooTiZ3fooFiZv", "test.foo!(int).foo(int)"},
      {"_D4test__T3fooVii5Z3barFZv", "test.foo!(5).bar()"},
      {"_D4test__T3fooVbi1Z3barFZv", "test.foo!(true).bar()"},
      {"_D4test__T3fooVai97Z3barFZv", "test.foo!('a').bar()"},
      {"_D4test__T3fooVai10Z3barFZv", "test.foo!('\\x0a').bar()"},
      {"_D4test__T3fooVwi10Z3barFZv", "test.foo!('\\U0000000a').bar()"},
      {"_D4test__T3fooVmi5Z3barFZv", "test.foo!(5uL).bar()"},
      {"_D4test__T3fooViN5Z3barFZv", "test.foo!(-5).bar()"},
      {"_D4test__T3fooVAyaa3_616263Z3barFZv", "test.foo!(\"abc\").bar()"},
      {"_D4test__T3fooVAyaa2_090aZ3barFZv", "test.foo!(\"\\t\\n\").bar()"},
      {"_D4test__T3fooVAywd1_41Z3barFZv", "test.foo!(\"A\"d).bar()"},
      {"_D4test__T3fooVdeA8P1Z3barFZv", "test.foo!(0xA.8p1).bar()"},
      {"_D4test__T3fooVdeNANZ3barFZv", "test.foo!(NaN).bar()"},
      {"_D4test__T3fooVAiA2i1i2Z3barFZv", "test.foo!([1, 2]).bar()"},
      {"_D4test__T3fooVS4test1SS2i1i2Z3barFZv", "test.foo!(test.S(1, 2)).bar()"},
      {"_D4test__T3fooX3abcZ3barFZv", "test.foo!(abc).bar()"},
      {"_D4test__T3fooS_D4test1xiZ3barFZv", "test.foo!(test.x).bar()"},
      {"_D4test__T3fooS74test1xZ3barFZv", "test.foo!(test.x).bar()"},
      {"_D4test__T3fooTiZQhFZv", "test.foo!(int).foo()"},
      {"_D4test3fooFNkiZv", "test.foo(return int)"},
      {"_D3std5stdio__T7writelnTAyaZQnFNfQjZv", "std.stdio.writeln!(immutable(char)[]).writeln(immutable(char)[])"},
      {"_D4test3fooFiZQd", "<null>"},
      {"_D4test3fooFQaZv", "<null>"},
      {"_D4test3fooFQzZv", "<null>"},
      {"_D18446744073709551621test1xi", "<null>"},
      {"_D4test3fooFG18446744073709551621iZv", "test.foo(int[18446744073709551621])"},
      {"_D4test3fooFQZZZZZZZZZZZZZZZaZv", "<null>"},
      {"_D4test3fooFPQaZv", "<null>"},   // the back reference points at itself
      {"_D4test3fooFPQbZv", "<null>"},   // ... at the "P" that leads to it again
      {"_D4test3fooFiQaZv", "<null>"},
  };
  for (const Case &c : cases) EXPECT_EQ(take(dlang_demangle(c.mangled, 0)), c.expected) << c.mangled;
}

std::string repeated(std::string_view unit, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; i++) out += unit;
  return out;
}

TEST(DemangleDlang, DeepNestingFails) {
  // Each form nests through a different pair of parsers; all of them must
  // stop at the depth bound instead of exhausting the stack.
  const std::string deep[] = {
      "_D4test3fooF" + std::string(100000, 'P') + "iZv",     // pointer types
      "_D4test3foo" + repeated("__T", 100000) + "1aZ",       // templates named by templates
      "_D4test3foo" + repeated("__U", 100000) + "1aZ",
      "_D4test" + repeated("__T", 100000) + "3fooZ1gFZv",
  };
  // Only the first 24 characters go into the message; the names themselves are 100000 characters
  // and longer.
  for (const std::string &mangled : deep)
    EXPECT_EQ(take(dlang_demangle(mangled.c_str(), 0)), "<null>") << mangled.substr(0, 24);
  // A hundred levels must still work, so the bound may not be set so low that it rejects moderate
  // nesting.
  std::string arrays = "_D4test3fooF" + std::string(100, 'A') + "iZv";
  EXPECT_NE(take(dlang_demangle(arrays.c_str(), 0)), "<null>");
}

// A D back reference: "Q", base 26 with upper-case digits and a final
// lower-case one.
std::string dlang_backref(size_t distance) {
  // The lower-case digit is the lowest one and marks the end. A distance of 7 gives "Qh"; 30 is 1
  // * 26 + 4 and gives "QBe".
  std::string out(1, static_cast<char>('a' + distance % 26));
  for (distance /= 26; distance > 0; distance /= 26) out.insert(out.begin(), static_cast<char>('A' + distance % 26));
  return "Q" + out;
}

// T0 = int, Tk = Tuple!(Tk-1, Tk-1) with the second element a back
// reference to the first: the text is linear, the expansion 2^n. Shown as
// the type argument of a template so that it prints.
std::string dlang_doubling(int n) {
  std::string mangled = "_D4test__T1fT";
  size_t base = mangled.size();
  // All the "B2" openers come first and nest through their first elements down to the int. The
  // second elements follow from the inside out, one back reference per level.
  for (int i = 0; i < n; i++) mangled += "B2";
  mangled += "i";
  for (int k = 1; k <= n; k++) {
    // Opener number j starts at base + 2j, and the int stands after the last one. For n = 2 the
    // base is 13, so T0 is at 17 and T1 at 15.
    size_t target = base + 2 * static_cast<size_t>(n - k + 1);  // where Tk-1 starts
    // The distance counts from the "Q" about to be written, which is the current end of the text.
    // For n = 2 the two references are 1 and 5, giving "B2B2iQbQf".
    mangled += dlang_backref(mangled.size() - target);
  }
  return mangled + "Z1gFZv";
}

TEST(DemangleDlang, ExponentialTypeBackReferencesFail) {
  // The small case proves that the construction is valid, so the refusal at 40 levels is due to
  // the size of the expansion, which would hold 2 to the 40th ints.
  EXPECT_EQ(take(dlang_demangle(dlang_doubling(2).c_str(), 0)),
            "test.f!(Tuple!(Tuple!(int, int), Tuple!(int, int))).g()");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(take(dlang_demangle(dlang_doubling(40).c_str(), 0)), "<null>");
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The bound is generous so that a slow or instrumented build passes; an unbounded expansion
  // would miss it by far.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), 20);
}

// ---------------------------------------------------------------------------
// Rust.

TEST(DemangleRust, Table) {
  struct Case {
    const char *mangled;
    int options;
    const char *expected;
  };
  // A Rust name must end in "17h" and 16 lower-case hex digits, a hash that is printed only with
  // DEMANGLE_VERBOSE. The digits must also vary: four different ones, as in 0123000000000000, are
  // too few, and six, as in 0123450000000000, are enough. Inside a component ".." prints as "::",
  // a single "." as "-", and "$u20$" as the character with that hex code; "$u19$" is a control
  // character and stays as written. Length prefixes with a leading zero or past the end are
  // refused.
  const Case cases[] = {
      {"_ZN3foo3bar17h0123456789abcdefE", 0, "foo::bar"},
      {"_ZN3foo3bar17h0123456789abcdefE", DEMANGLE_VERBOSE, "foo::bar::h0123456789abcdef"},
      {"_ZN3foo3bar17h0000000000000000E", 0, "<null>"},
      {"_ZN3foo3bar17h0123000000000000E", 0, "<null>"},
      {"_ZN3foo3bar17h0123450000000000E", 0, "foo::bar"},
      {"_ZN3foo3barE", 0, "<null>"},
      {"_ZN10_$LT$T$GT$3new17h0123456789abcdefE", 0, "<T>::new"},
      {"_ZN11a..b.c$u20$17h0123456789abcdefE", 0, "a::b-c "},
      {"_ZN3foo3bar17h0123456789ABCDEFE", 0, "<null>"},
      {"_ZN8$RF$$BP$3bar17h0123456789abcdefE", 0, "&*::bar"},
      {"_ZN9$C$$SP$$x3bar17h0123456789abcdefE", 0, ",@$x::bar"},
      {"_ZN5$u7e$3bar17h0123456789abcdefE", 0, "~::bar"},
      {"_ZN5$u19$3bar17h0123456789abcdefE", 0, "$u19$::bar"},
      {"_ZN3foo3bar16h0123456789abcdefE", 0, "<null>"},
      {"_ZN3foo3bar17h0123456789abcdef", 0, "<null>"},
      {"_ZN3f-o3bar17h0123456789abcdefE", 0, "<null>"},
      {"_ZN03foo17h0123456789abcdefE", 0, "<null>"},
      {"_ZN99foo17h0123456789abcdefE", 0, "<null>"},
      {"_ZN17h0123456789abcdefE", 0, "<null>"},
      {"_RNvC3foo3bar", 0, "<null>"},
  };
  for (const Case &c : cases) EXPECT_EQ(take(rust_demangle(c.mangled, c.options)), c.expected) << c.mangled;
}

// ---------------------------------------------------------------------------
// Hostile input: random and mutated names never crash, hang or read out of
// bounds (the suite runs under the sanitizers). The large campaign is in
// tools/fuzz/demangle_stress.py; this is a bounded sample.

TEST(DemangleHostile, MutatedNamesNeverCrash) {
  // The seeds are valid names from each scheme, so that a few edits leave text which gets deep
  // into the parsers. Random characters would mostly fail at the prefix.
  const char *seeds[] = {
      "_ZN4llvm11PassManagerINS_6ModuleENS_15AnalysisManagerIS1_JEEEJEE3runERS1_RS3_",
      "_Z1fIiEDTplfp_Li1EET_",
      "_ZZ1fvENKUlvE_clEv",
      "_Z1fIJidEEvDpT_",
      "_ZTCN1A1BE0_1C",
      "_ZNK3Foo3barEv.constprop.0",
      "_D3std5stdio__T7writelnTAyaZQnFNfQjZv",
      "_D4test__T3fooVAyaa3_616263Z3barFZv",
      "_ZN10_$LT$T$GT$3new17h0123456789abcdefE",
      "pkg__rec___elabs",
  };
  // These are the characters the manglings give a meaning to, so an edit tends to produce another
  // construct and not plain junk.
  const char alphabet[] = "_0123456789ZNESIJTXLDPRKVFvicdfAMOUtlapsqr$.nwzmHGQBCYW";
  // The fixed start value makes the sequence the same in every run of a build, so a failure can be
  // repeated.
  uint32_t state = 12345;
  auto next = [&state]() {
    // A linear congruential step; unsigned arithmetic wraps at 2 to the 32nd by definition. The
    // low bits of such a generator repeat after short periods, so the next line shifts eight of
    // them out.
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  int demangled = 0;
  for (int round = 0; round < 20000; round++) {
    std::string s = seeds[next() % std::size(seeds)];
    int edits = 1 + next() % 4;
    // Erasing can empty the string, and the modulo by its size below would then divide by zero.
    for (int e = 0; e < edits && !s.empty(); e++) {
      size_t at = next() % s.size();
      switch (next() % 4) {
        // sizeof counts the terminating zero of the alphabet, so one is subtracted to keep it out
        // of the names.
        case 0: s[at] = alphabet[next() % (sizeof alphabet - 1)]; break;
        case 1: s.insert(at, 1, alphabet[next() % (sizeof alphabet - 1)]); break;
        case 2: s.erase(at, 1); break;
        // Copies up to 7 characters of the name to another place in it, which repeats whole
        // constructs and shifts what lengths and back references point to.
        default: s.insert(at, s.substr(next() % s.size(), next() % 8)); break;
      }
    }
    // The four sets reach different paths: full names, names with trailing text ignored, bare
    // types, and the Java printer.
    for (int options : {P | DEMANGLE_ANSI, NO, DEMANGLE_TYPES | P, DEMANGLE_JAVA | P}) {
      char *out = cplus_demangle_v3(s.c_str(), options);
      // Counts results and not names, so one name can add up to four.
      if (out != nullptr) demangled++;
      // Freeing a null pointer does nothing, so refusals need no separate case here or in the
      // calls below.
      std::free(out);
    }
    std::free(dlang_demangle(s.c_str(), 0));
    std::free(rust_demangle(s.c_str(), 0));
    std::free(ada_demangle(s.c_str(), 0));
    // Every prefix of a mutated name: truncation is the commonest damage.
    if (round % 50 == 0) {
      // Runs from the empty string up to one character short of the whole name, which was tried
      // above. Doing this in every 50th round, 400 in all, keeps the running time bounded.
      for (size_t len = 0; len < s.size(); len++) {
        std::string prefix = s.substr(0, len);
        std::free(cplus_demangle_v3(prefix.c_str(), P));
        std::free(dlang_demangle(prefix.c_str(), 0));
      }
    }
  }
  // If nearly every mutation were refused early, the printers would hardly run and the test would
  // pass without showing much.
  EXPECT_GT(demangled, 100) << "the mutations should leave some names valid";
}

}  // namespace
