"""The history: every session, fleet, token and release sum, in SQLite or
PostgreSQL. The only package that speaks SQL, but for the pages' own queries
(web/pages/store.py)."""
