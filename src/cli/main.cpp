#include <cstdio>

int main() {
    std::puts("{\"ok\":true}");
    return 0;
}
