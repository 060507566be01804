// A program that carries the version record 2, 0, 0, 0: an installed file the swapper compares with.
int main() { return 0; }
