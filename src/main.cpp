// The tarnwick executable: the proxy's entry point.
int main() { return 0; }
