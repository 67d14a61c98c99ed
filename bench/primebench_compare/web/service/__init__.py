"""The results service: every machine's sessions in one history, uploaded by
bench/compare push and served as JSON. Modules: app (the application factory,
create_app, and the API routes), answers (the models of its answers), tokens
(made, hashed and checked), log (a line of JSON per request, on stderr or in
a file). It runs
the store (store/, its interface) and the renderings of model/; nothing here is
needed by the command line, which starts it with bench/compare serve."""
