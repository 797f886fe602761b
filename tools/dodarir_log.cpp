/* dodarir-log - the sender tool (placeholder until built). */
int main() { return 2; }
