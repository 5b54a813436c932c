"""Kedro datasets of the package."""
