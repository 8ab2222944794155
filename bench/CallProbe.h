// A function in a shared library of its own that returns one atomic acquire
// load: the floor for any exported accessor such as getInstance().
#ifndef CONSENTRY_BENCH_CALLPROBE_H
#define CONSENTRY_BENCH_CALLPROBE_H

namespace consentry_bench {

void setProbedPointer(void* pointer);
void* loadProbedPointer();

}  // namespace consentry_bench

#endif
