"""The results service (service: the API, tokens, log), its pages (pages), and
the client that sends sessions to it (upload)."""

# Machines side by side, on the compare page and in /api/compare: at most as many as one
# table holds; a page compares two at least (the API answers one alone too).
MIN_COMPARED, MAX_COMPARED = 2, 8
