#!/usr/bin/env python3
"""cplus_demangle against llvm-cxxfilt over tens of thousands of real names
(the LLVM and clang shared libraries, and a C++ source compiled here), after
the normaliser of tests/pylib/demangle_corpus.py; Rust legacy names and the
D names llvm-cxxfilt knows are compared too."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import demangle_corpus as dc  # noqa: E402


def check(label, names, minimum):
    mine = dc.ours(names)
    ref = dc.reference(names)
    bad, counts = dc.compare(names, mine, ref)
    print('%s: %d names: %s' % (label, len(names), ', '.join('%s %d' % kv for kv in counts.items())))
    for name, r, o in bad[:40]:
        print('MISMATCH %s\n  reference: %s\n  ours:      %s' % (name, r, o))
    compared = counts['equal'] + counts['normalised']
    ok = not bad and compared >= minimum
    if compared < minimum:
        print('%s: only %d names compared, expected at least %d' % (label, compared, minimum))
    # Refusals by design must stay rare, or a broken parser would hide in them.
    if counts['refused by design'] + counts['reference misreads'] > len(names) // 50:
        print('%s: too many names set aside' % label)
        ok = False
    return ok


def check_rust_and_d():
    ok = True
    # llvm-cxxfilt reads legacy Rust names as C++ names (the hash stays, no
    # escapes are decoded): compare our verbose form on names without escapes.
    rust = ['_ZN3foo3bar17h0123456789abcdefE', '_ZN4core3ptr13drop_in_place17h1a2b3c4d5e6f7a8bE',
            '_ZN5alloc7raw_vec11finish_grow17hfedcba9876543210E']
    mine = dc.ours(rust, '-s', 'rust', '-v')
    ref = dc.reference(rust)
    for name, r, o in zip(rust, ref, mine):
        if r != o or r == name:
            print('RUST MISMATCH %s\n  reference: %s\n  ours:      %s' % (name, r, o))
            ok = False
    # The D names llvm-cxxfilt demangles.
    d_names = ['_Dmain', '_D4test3bar6__initZ', '_D4test3bar6__vtblZ', '_D4test3Bar7__ClassZ',
               '_D4test12__ModuleInfoZ']
    mine = dc.ours(d_names, '-s', 'dlang')
    ref = dc.reference(d_names)
    compared = 0
    for name, r, o in zip(d_names, ref, mine):
        if r == name:
            continue
        compared += 1
        if r != o:
            print('D MISMATCH %s\n  reference: %s\n  ours:      %s' % (name, r, o))
            ok = False
    if compared < 3:
        print('D: llvm-cxxfilt demangled only %d names' % compared)
        ok = False
    return ok


def main():
    ok = check('libraries', dc.library_names(), 20000)
    ok = check('generated', dc.generated_names(), 100) and ok
    ok = check_rust_and_d() and ok
    print('PASS' if ok else 'FAIL')
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
