/*
 * An empty program: the build links each of the daemon's libraries whole into
 * it, with only the libraries it declares, so a call into an undeclared layer
 * fails the build.
 */
int main() { return 0; }
