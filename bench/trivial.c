/* The least a started program can do: what the floor of the node benchmark runs. */
int main(void) { return 0; }
