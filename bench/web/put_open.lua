-- wrk script: every request is a PUT (of the URL given, /till/open) with the key from the environment (KCD_API_KEY).
wrk.method = "PUT"
wrk.headers["x-api-key"] = os.getenv("KCD_API_KEY")
