// Probe for bench/tu_cost: nothing but the precompiled header.
int probe_pch_only = 0;
