"""The results service (service: the API, tokens, log), its pages (pages), and
the client that sends sessions to it (upload)."""
