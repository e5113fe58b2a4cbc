// A global operator new that tests can make fail, to reach the paths taken
// when memory cannot be had.
#include "support/failing_allocation.h"

#include <cstdlib>
#include <new>

bool allocations_fail = false;

void* operator new(std::size_t size) {
    if (allocations_fail) {
        throw std::bad_alloc();
    }
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}

void operator delete(void* block) noexcept {
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
