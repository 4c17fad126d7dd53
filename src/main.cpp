#include <cstdio>

int main(int argc, char** argv) {
    (void)argc;
    std::fprintf(stderr, "usage: %s [--write-plists]\n", argc > 0 ? argv[0] : "service");
    return 0;
}
