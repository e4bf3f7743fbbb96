// Placeholder until push decoding lands.
