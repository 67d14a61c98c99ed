"""The results service: every machine's sessions in one history, uploaded by
bench/compare push and served as JSON. Modules: app (create_app, which only
assembles the rest), routes/ (one router per resource: health, machines,
sessions, compare, timeline, processors, all_cores), deps (the routes'
dependencies: the token's scope, known parameters, the store, paging and its
bounds), bounds (what a request may cost before it is parsed), quotas (each
token's share), middleware (the ASGI layers), errors (ApiError and how every
refusal is answered), answers (the models of its answers for the OpenAPI
document). It runs the store (store/, its interface), the ranking and the
renderings of model/; nothing here is needed by the command line, which starts
it with bench/compare serve."""
