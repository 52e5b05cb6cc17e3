// Allocation failures on demand, for the fault-injection tests: this program replaces the
// global operator new and, linked with --wrap for malloc, realloc, calloc and free, the C
// allocations too, minizip's among them.
#pragma once

namespace quilvar::test::allocation {

// From now on the n-th allocation fails (operator new throws std::bad_alloc, the nothrow
// forms and malloc return null); 0 fails none. Allocations are counted only between Fail
// and Stop.
void Fail(long n);
// Stops counting; returns how many allocations were counted since Fail.
long Stop();

// Blocks allocated and not yet freed, counted always: a difference across a call is a leak.
long Live();

}  // namespace quilvar::test::allocation
