// Stands in for tivax.exe in the installer's test while the cross-build has
// no window: a program with the real icon and version resource that ends at once.
int main() { return 0; }
