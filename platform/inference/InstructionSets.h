#pragma once
// Hot loops compiled for AVX-512, AVX2 and plain x86-64, with the variant the processor runs picked
// on first use: the one way the engines choose code per instruction set.
//
// A loop is a free function marked ISA_LOOP_BODY (always inlined): Dispatch<loop>::run inlines it into
// one function per instruction set, compiled for that set, so its helpers become vector code there
// (and, with -fno-trapping-math, clamps become vector selects). The variants name instruction sets
// rather than processors. The choice is made on first use rather than by target_clones, whose
// resolvers run while the program is still being relocated: in a sanitizer build they run
// instrumented code before the sanitizer's runtime has started, and the program crashes.
//
// Code written with AVX-512 intrinsics marks itself ISA_AVX512 and runs only where
// instructionSet() says InstructionSet::avx512.

#if defined(__x86_64__) && defined(__GNUC__)
#define ISA_X86 1
#define ISA_AVX512 [[gnu::target("avx512f")]]
#else
#define ISA_X86 0
#define ISA_AVX512
#endif
// The loop variants are GCC's (clang compiles the plain loop only).
#if ISA_X86 && !defined(__clang__)
#define ISA_VARIANTS 1
#else
#define ISA_VARIANTS 0
#endif
#define ISA_LOOP_BODY [[gnu::always_inline]] inline

#include <cstdlib>

namespace platform::inference {

enum class InstructionSet { generic, avx2, avx512 };

namespace detail {
// The variant asked for by KESTU_INSTRUCTION_SET ("avx512", "avx2" or "x86-64"), never above `best`,
// the best this processor runs. Unset: `best`. Any other value: `best`, with a line on standard
// error that names the values it takes.
InstructionSet requestedInstructionSet(const char* value, InstructionSet best);
}  // namespace detail

// The variant this process runs, chosen once: the best the processor has (avx512 with AVX-512 F and
// FMA, avx2 with AVX2 and FMA, else generic), or a lower one that KESTU_INSTRUCTION_SET asks for, so
// that the loops of processors without AVX-512 can be tried on one that has it. oneDNN chooses its own
// kernels (DNNL_MAX_CPU_ISA lowers those).
inline InstructionSet instructionSet() {
#if ISA_X86
    static const InstructionSet chosen = [] {
        __builtin_cpu_init();
        InstructionSet best = InstructionSet::generic;
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) best = InstructionSet::avx2;
        if (best == InstructionSet::avx2 && __builtin_cpu_supports("avx512f")) best = InstructionSet::avx512;
        return detail::requestedInstructionSet(std::getenv("KESTU_INSTRUCTION_SET"), best);
    }();
    return chosen;
#else
    return InstructionSet::generic;
#endif
}

// Runs `loop` as compiled for the best instruction set of this processor.
template <auto loop>
struct Dispatch;

template <typename R, typename... Args, R (*loop)(Args...)>
struct Dispatch<loop> {
#if ISA_VARIANTS
    [[gnu::target("avx512f")]] static R avx512(Args... args) { return loop(args...); }
    [[gnu::target("avx2,fma")]] static R avx2(Args... args) { return loop(args...); }
    static R generic(Args... args) { return loop(args...); }
    static R run(Args... args) {
        static R (*const chosen)(Args...) = [] {
            switch (instructionSet()) {
                case InstructionSet::avx512: return avx512;
                case InstructionSet::avx2: return avx2;
                case InstructionSet::generic: break;
            }
            return generic;
        }();
        return chosen(args...);
    }
#else
    static R run(Args... args) { return loop(args...); }
#endif
};

}  // namespace platform::inference
