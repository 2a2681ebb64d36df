#include <cstdio>

int main() {
    std::puts("orlinth: the proxy is not built yet");
    return 0;
}
