// Lets a test make every allocation of the program fail for a while, to see
// what code does when memory cannot be had.
#pragma once

// While this is true, operator new throws std::bad_alloc.
extern bool allocations_fail;
