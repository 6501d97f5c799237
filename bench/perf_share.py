#!/usr/bin/env python3
"""Splits a perf profile (perf script output with call chains, on stdin) by
code: each sample counts for the first frame of its chain that is not in the
C or C++ library or the kernel (a memcpy counts for its caller). Prints the
share of each kind of code and of the top symbols; with --rate F (frames/s
measured over the same loop), the rate the driver would reach without the
simulator's share."""
import re
import sys
from collections import Counter

SIM = re.compile(r'^(sim|sim_air|sim_peers)::|^(EVP_|AES_|CRYPTO_|ossl_|aesni_|OPENSSL_)')
HOST = re.compile(r'^host::')
PLATFORM = re.compile(r'^plat::|^kel_fiber_|^kel_plat_|^(Ndis|Ke|Ex|Io|Iof|Mm|Rtl|Ps|Po|Zw|Ob|Hal|Interlocked|BCrypt|'
                      r'Kf|Wdf|Dbg|Plat)[A-Z]|^InitializeSListHead$|^(READ|WRITE)_(REGISTER|PORT)_|'
                      r'^(take_lock|release_lock|note_order)')
# The kernel's interrupt dispatch: the simulated chip raises its line inside
# its own call, but taking the interrupt to the driver's routine is the
# kernel's work on a real machine, not the device's.
DISPATCH = re.compile(r'^plat::(raise_interrupt|detail::(run_pending_inline|deliver_isr|dpc_body|'
                      r'\(anonymous namespace\)::isr_body))$')
HARNESS = re.compile(r'^benchmark::|^\(anonymous namespace\)::(BM_|Rig)|^main$|^kel_bench::')
SKIP_DSO = re.compile(r'libc\.so|libstdc\+\+|libm\.so|ld-linux|libgcc|kernel\.kallsyms|\[unknown\]|vdso')
# The C and C++ libraries inside the program (templates, inlined string and
# memory functions): counted for their caller too. Driver code uses none of
# them.
SKIP_SYM = re.compile(r'^(std::|__gnu_cxx::|operator new|operator delete|__mem|__GI_|_int_|malloc|free$|cfree|'
                      r'__libc_|memcpy|memset|memmove|unlink_chunk|_IO_|\[unknown\]$|$)')


def kind(sym):
    if SIM.search(sym):
        return 'simulator (chip, air, peers)'
    if HOST.search(sym):
        return 'host (the operating system)'
    if PLATFORM.search(sym):
        return 'platform (kernel and NDIS)'
    if HARNESS.search(sym):
        return 'benchmark harness'
    return 'driver'


def samples(lines):
    frames = []
    for line in lines:
        if not line.strip():
            if frames:
                yield frames
            frames = []
            continue
        if line.startswith('\t') or line.startswith(' ' * 8):
            rest = line.strip().split(None, 1)
            if len(rest) < 2 or not rest[1].endswith(')') or ' (' not in rest[1]:
                continue
            at = rest[1].rfind(' (')
            sym = re.sub(r'\+0x[0-9a-f]+$', '', rest[1][:at].strip())
            frames.append((sym, rest[1][at + 2:-1]))
        else:
            if frames:
                yield frames
            frames = []
    if frames:
        yield frames


def main():
    rate = None
    args = sys.argv[1:]
    while args:
        if args[0] == '--rate' and len(args) > 1:
            rate = float(args[1])
        args = args[2:]
    kinds = Counter()
    syms = Counter()
    total = 0
    for frames in samples(sys.stdin):
        # The first frame of the program's own code, and the first that is
        # not a file's own helper (anonymous namespace): such a helper
        # belongs to the code of its first named caller.
        # A platform service the simulator called (the chip's DMA into host
        # memory: a bus master's reads and writes cost a real machine's
        # processor nothing) is the simulator's, unless the kernel's
        # interrupt dispatch lies between them.
        chosen = named = None
        dispatched = False
        for sym, dso in frames:
            if SKIP_DSO.search(dso) or SKIP_SYM.search(sym):
                continue
            if chosen is None:
                chosen = sym
            dispatched = dispatched or bool(DISPATCH.search(sym))
            if sym.startswith('(anonymous namespace)::') and not HARNESS.search(sym):
                continue
            if named is None:
                named = sym
                if kind(sym) != 'platform (kernel and NDIS)':
                    break
            elif kind(sym) != 'platform (kernel and NDIS)':
                if SIM.search(sym) and not dispatched:
                    named = sym
                break
        if chosen is None:
            chosen = frames[0][0] if frames else '?'
            k = 'C library and kernel (no caller found)'
        else:
            k = kind(named or chosen)
        kinds[k] += 1
        syms[(k, re.sub(r'\((?!anonymous).*', '', chosen)[:70])] += 1
        total += 1
    if not total:
        print('  no samples')
        return
    for k, n in kinds.most_common():
        print('  %-40s %5.1f %%' % (k, 100.0 * n / total))
    print('  top symbols (the C library counted for its caller):')
    for (k, s), n in syms.most_common(12):
        print('    %5.1f %%  %-60s %s' % (100.0 * n / total, s[:60], k.split(' ')[0]))
    print('  top symbols of the driver:')
    for (k, s), n in [e for e in syms.most_common() if e[0][0] == 'driver'][:8]:
        print('    %5.1f %%  %s' % (100.0 * n / total, s[:70]))
    sim = kinds['simulator (chip, air, peers)'] / total
    driver = kinds['driver'] / total
    print('  samples: %d; driver code %.1f %%, outside it %.1f %%' % (total, 100 * driver, 100 * (1 - driver)))
    lost = kinds['C library and kernel (no caller found)'] / total
    if lost > 0.01:
        # perf could not unwind out of the C library in this run: the
        # copies and locks there, the simulator's among them, count against
        # the driver below.
        print('  %.1f %% of samples stopped in the C library without a caller: the rate without the simulator '
              'is a lower bound; profile again' % (100 * lost))
    if rate:
        print('  %.3f M frames/s measured; without the simulator\'s share %.3f M frames/s' %
              (rate / 1e6, rate / (1 - sim) / 1e6 if sim < 1 else float('inf')))


if __name__ == '__main__':
    main()
