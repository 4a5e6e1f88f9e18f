# A caching edge in front of a content origin: the rules of every varnish the tests and the local service
# start. The file that includes this one names the origin as the default backend. Every entry of the tree is
# named by its digest and never changes, so whatever the origin answered in full is kept while there is
# room; what it did not have is asked again, since it may be published later.

sub vcl_recv {
  # Answered by the edge itself, once it runs: the starter waits for this.
  if (req.url == "/.ready") { return (synth(204)); }
  if (req.method != "GET" && req.method != "HEAD") { return (pass); }
  # One range comes from what the edge keeps; for several in one request it answers the whole entry, as
  # many CDNs do (varnish itself would refuse them).
  if (req.http.Range ~ ",") { unset req.http.Range; }
  # No cookie or credential changes what a digest names.
  return (hash);
}

sub vcl_backend_response {
  if (beresp.status != 200) {
    set beresp.uncacheable = true;
    set beresp.ttl = 0s;
    return (deliver);
  }
  set beresp.ttl = 3650d;
}
