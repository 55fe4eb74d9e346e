"""Bexalune's PySCF helper: one process per job, JSON lines on stdin/stdout."""
