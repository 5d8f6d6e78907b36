// A quarndexhost that never runs: it needs the library of missing_runtime.cpp, which is built
// without a path to it and never copied beside it.
extern "C" int quarndexMissingRuntime();

int main() {
    return quarndexMissingRuntime();
}
