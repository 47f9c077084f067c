// A shortage of memory at one chosen allocation, for the tests of code that
// must meet one at any step of its work. A test program that links
// allocation_fault.cpp has the global operator new replaced: the `nth`
// operator new from the moment the count is set, counted on every thread,
// throws std::bad_alloc, and those before and after it allocate as usual.
#pragma once

namespace sorv::platform::testing {

// Sets the count; 0 for none.
void fail_allocation(long nth);

// Clears the count: whether the failure it set came.
bool allocation_failed();

}  // namespace sorv::platform::testing
