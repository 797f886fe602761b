/* dodarir-ctl - the management tool (placeholder until built). */
int main() { return 2; }
