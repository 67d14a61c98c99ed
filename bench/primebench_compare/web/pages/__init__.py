"""The results pages: machines ranked, one machine, machines compared, one
build over time and one session, rendered on the server from the model with
Jinja2 templates (autoescaped) and SVG charts drawn here; nothing is fetched
from another host. views (what each page shows, pure), svg (chart geometry),
app (the routes, each reading through the store's interface), templates/."""
