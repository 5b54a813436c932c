"""Excel tidying: the tidy-step engine, its compiler and the model schemas."""
