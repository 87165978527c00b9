#pragma once
// Audio thread (and offline render threads): flush-to-zero for one block.

#if defined(__SSE__) || defined(__x86_64__)
 #include <xmmintrin.h>
 #define ORVANTIX_HAS_MXCSR 1
#else
 #define ORVANTIX_HAS_MXCSR 0
#endif

namespace orvantix::platform
{

// Sets the processor's flush-to-zero and denormals-are-zero modes for its lifetime and restores
// the previous control word afterwards, so subnormal arithmetic never slows a block down.
// Audio thread: takes no lock, allocates nothing.
class ScopedFlushToZero
{
public:
    ScopedFlushToZero() noexcept
    {
       #if ORVANTIX_HAS_MXCSR
        saved = _mm_getcsr();
        _mm_setcsr (saved | ftzBit | dazBit);
       #endif
    }

    ~ScopedFlushToZero()
    {
       #if ORVANTIX_HAS_MXCSR
        _mm_setcsr (saved);
       #endif
    }

    ScopedFlushToZero (const ScopedFlushToZero&) = delete;
    ScopedFlushToZero& operator= (const ScopedFlushToZero&) = delete;

    // True when the calling thread currently flushes subnormal results to zero.
    static bool isActive() noexcept
    {
       #if ORVANTIX_HAS_MXCSR
        return (_mm_getcsr() & ftzBit) != 0;
       #else
        return false;
       #endif
    }

private:
    static constexpr unsigned int ftzBit = 0x8000;
    static constexpr unsigned int dazBit = 0x0040;
    unsigned int saved = 0;
};

} // namespace orvantix::platform
