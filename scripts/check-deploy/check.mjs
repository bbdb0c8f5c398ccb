// The checks of scripts/check-deploy.sh that read YAML, JSON and PromQL: node check.mjs CHECK ...
//
//   schema FILE...           every object of each rendered overlay against the Kubernetes
//                            schemas of kubernetes-models (and the Prometheus Operator's for
//                            PodMonitor), and no key that those schemas do not know
//   invariants UID CHECK FILE...
//                            one of the project's rules (grace, liveness, readiness, startup,
//                            keys, keyfile, uid, hardening, port, netpol, scrape) on each
//                            rendered overlay; UID is the image's user and group
//   names EXPOSITION RULES DASHBOARD
//                            every metric that the rules and the dashboard query exists in
//                            EXPOSITION (a /metrics page of a real connector), with the labels
//                            and label values they match on
//   dashboard DASHBOARD OUT  the dashboard's shape; writes its queries to OUT as recording
//                            rules, for promtool to parse
//   paths FILE...            prints the paths the connectors' probes and the PodMonitors ask for
//
// The packages come from the folder scripts/install-deps.sh installs them in
// (CONNECTOR_TOOLS_DIR, default /var/cache/connector/deploy-tools). Each problem is one line,
// "check-deploy: CHECK: WHERE: WHAT"; the exit status is 1 when there is any.
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';

const toolsDir = process.env.CONNECTOR_TOOLS_DIR || '/var/cache/connector/deploy-tools';
const require = createRequire(path.join(toolsDir, 'npm', 'package.json'));
let YAML;
try {
  YAML = require('yaml');
} catch (e) {
  console.error(`check-deploy: the npm packages are missing in ${toolsDir}/npm ` +
    '(scripts/install-deps.sh test installs them)');
  process.exit(1);
}

let problems = 0;
function problem(check, where, what) {
  console.log(`check-deploy: ${check}: ${where}: ${what}`);
  problems++;
}

function readDocs(file) {
  return YAML.parseAllDocuments(fs.readFileSync(file, 'utf8'))
    .map((d) => {
      if (d.errors.length) throw new Error(`${file}: ${d.errors[0].message}`);
      return d.toJS();
    })
    .filter((d) => d != null);
}

// The overlay a rendered file holds: render/NAME.yaml -> NAME.
const overlayOf = (file) => path.basename(file).replace(/\.yaml$/, '');
const objectName = (o) => `${o.kind}/${o.metadata?.name}`;

// ---- schema ----------------------------------------------------------------------------------

// The model of an object's kind, from kubernetes-models or, for the Prometheus Operator's
// resources, from its own package.
function modelOf(o) {
  const [group, version] = String(o.apiVersion).includes('/')
    ? String(o.apiVersion).split('/')
    : ['', String(o.apiVersion)];
  const module = group === ''
    ? `kubernetes-models/${version}`
    : group === 'monitoring.coreos.com'
      ? `@kubernetes-models/prometheus-operator/${group}/${version}`
      : `kubernetes-models/${group}/${version}`;
  try {
    return require(module)[o.kind];
  } catch {
    return undefined;
  }
}

function validationErrors(Model, o) {
  try {
    new Model(o).validate();
    return [];
  } catch (e) {
    if (!e.errors) throw e;
    return e.errors;
  }
}

// A value no schema type admits (not an object, array, string, number, boolean or null).
const probe = Symbol('probe');

// Keys the schema does not know. kubernetes-models' validators pass over unknown keys, so each
// key is asked about in turn: its value is replaced by one that no type admits, and a key whose
// schema is known makes the validator complain at exactly that key's path. Keys of maps
// (labels, data, resources) are known to their map's schema the same way.
function unknownKeys(Model, o) {
  const found = [];
  const walk = (node, pointer) => {
    if (Array.isArray(node)) {
      node.forEach((v, i) => walk(v, [...pointer, i]));
      return;
    }
    if (node === null || typeof node !== 'object') return;
    for (const key of Object.keys(node)) {
      const at = [...pointer, key];
      const saved = node[key];
      node[key] = probe;
      const path = '/' + at.map((p) => String(p).replace(/~/g, '~0').replace(/\//g, '~1')).join('/');
      const known = validationErrors(Model, o).some((e) => e.instancePath === path);
      node[key] = saved;
      if (!known) found.push(at.join('.'));
      else walk(saved, at);
    }
  };
  walk(o, []);
  return found;
}

function checkSchema(files) {
  for (const file of files) {
    const overlay = overlayOf(file);
    for (const o of readDocs(file)) {
      const where = `${overlay}: ${objectName(o)}`;
      const Model = modelOf(o);
      if (!Model) {
        problem('schema', where, `no schema knows ${o.apiVersion} ${o.kind}`);
        continue;
      }
      const errors = validationErrors(Model, o);
      for (const e of errors)
        problem('schema', where, `${e.instancePath || '/'} ${e.message ?? e.keyword}`);
      if (errors.length) continue;
      for (const key of unknownKeys(Model, structuredClone(o)))
        problem('schema', where, `unknown key ${key}`);
    }
  }
}

// ---- invariants ------------------------------------------------------------------------------

// A duration as the connector reads one: whole seconds ("45") or numbers with units ms, s, m,
// h ("1m30s", "2.5s"); "forever" is Infinity; unset, empty and "0" are 0. Seconds, or NaN.
function seconds(text) {
  if (text === undefined || text === '' || text === '0') return 0;
  if (text === 'forever') return Infinity;
  if (/^\d+$/.test(text)) return Number(text);
  const units = { ms: 0.001, s: 1, m: 60, h: 3600 };
  let total = 0;
  const rest = text.replace(/(\d+(?:\.\d+)?)(ms|s|m|h)/g, (_, n, u) => {
    total += Number(n) * units[u];
    return '';
  });
  return rest === '' ? total : NaN;
}

const modeText = (m) => '0' + m.toString(8).padStart(3, '0');

// The pod templates of the rendered objects, with where they come from.
function podsOf(docs) {
  const pods = [];
  for (const o of docs) {
    let template;
    if (o.kind === 'Pod') template = { metadata: o.metadata, spec: o.spec };
    else if (o.kind === 'CronJob') template = o.spec?.jobTemplate?.spec?.template;
    else if (o.spec?.template?.spec) template = o.spec.template;
    if (template?.spec) pods.push({ owner: o, labels: template.metadata?.labels ?? {}, spec: template.spec });
  }
  return pods;
}

const isConnector = (c) =>
  c.name === 'connector' || /(^|\/)connector([:@]|$)/.test(String(c.image ?? ''));

// The environment a container starts with: its envFrom ConfigMaps, then env (literal values
// only; a value from elsewhere is null).
function environment(container, docs) {
  const env = {};
  for (const from of container.envFrom ?? []) {
    const name = from.configMapRef?.name;
    if (!name) continue;
    const cm = docs.find((o) => o.kind === 'ConfigMap' && o.metadata?.name === name);
    for (const [k, v] of Object.entries(cm?.data ?? {})) env[(from.prefix ?? '') + k] = v;
  }
  for (const e of container.env ?? []) env[e.name] = 'value' in e ? String(e.value) : null;
  return env;
}

function selects(selector, labels) {
  if (!selector) return false;
  for (const [k, v] of Object.entries(selector.matchLabels ?? {})) if (labels[k] !== v) return false;
  for (const e of selector.matchExpressions ?? []) {
    const has = e.key in labels;
    if (e.operator === 'In' && !(has && e.values.includes(labels[e.key]))) return false;
    if (e.operator === 'NotIn' && has && e.values.includes(labels[e.key])) return false;
    if (e.operator === 'Exists' && !has) return false;
    if (e.operator === 'DoesNotExist' && has) return false;
  }
  return true;
}

// METRICS_ADDR's port: "host:port" or "[v6]:port".
function metricsPort(env) {
  const m = /:(\d+)$/.exec(env.METRICS_ADDR ?? '');
  return m ? Number(m[1]) : undefined;
}

// A port as a probe or a rule names it: a number, or a name of one of the container's ports.
function resolvePort(port, containers) {
  if (typeof port === 'number') return port;
  if (/^\d+$/.test(String(port))) return Number(port);
  for (const c of containers)
    for (const p of c.ports ?? []) if (p.name === port) return p.containerPort;
  return undefined;
}

const invariantChecks = {
  // A SIGTERM must leave the drain its time, and the reports of the streams it cut their 15 s.
  grace({ pod, env, where }) {
    const drain = seconds(env.DRAIN_TIMEOUT ?? undefined);
    if (Number.isNaN(drain)) return problem('grace', where, `DRAIN_TIMEOUT "${env.DRAIN_TIMEOUT}" is not a duration`);
    const grace = pod.spec.terminationGracePeriodSeconds ?? 30;
    if (grace < drain + 15)
      problem('grace', where, `terminationGracePeriodSeconds ${grace} is below DRAIN_TIMEOUT ` +
        `(${drain} s) plus the 15 s margin for reporting the streams cut at its end (${drain + 15} s)`);
    // The other containers of the pod (the model server beside it) get their SIGTERM at the same
    // moment: a preStop sleep keeps them serving the streams the connector drains, and the
    // grace period leaves them 15 s to stop after it.
    for (const other of (pod.spec.containers ?? []).filter((o) => !isConnector(o))) {
      const stop = other.lifecycle?.preStop;
      const command = stop?.exec?.command ?? [];
      const sleep = stop?.sleep?.seconds ??
        (/(^|\/)sleep$/.test(command[0] ?? '') && /^\d+$/.test(command[1] ?? '') ? Number(command[1]) : 0);
      if (sleep < drain + 15)
        problem('grace', where, `container ${other.name} is stopped with the connector: its preStop sleep ` +
          `(${sleep} s) ends before the drain and its reports do (${drain + 15} s)`);
      else if (grace < sleep + 15)
        problem('grace', where, `terminationGracePeriodSeconds ${grace} leaves container ${other.name} ` +
          `less than 15 s to stop after its preStop sleep (${sleep} s)`);
    }
  },
  // Liveness is /live: /ready is 503 whenever the hub or the model server is away, and a
  // restart mends neither.
  liveness({ c, where }) {
    const live = c.livenessProbe?.httpGet?.path;
    if (live !== '/live')
      problem('liveness', where, `livenessProbe must be an HTTP GET of /live, not ${live ?? 'missing'}` +
        (live === '/ready' ? ' (/ready fails while the hub or the model server is away; a restart mends neither)' : ''));
    if (c.startupProbe?.httpGet?.path === '/ready')
      problem('liveness', where, 'startupProbe must not probe /ready (a hub outage would keep restarting the pod)');
  },
  readiness({ c, where }) {
    const ready = c.readinessProbe?.httpGet?.path;
    if (ready !== '/ready')
      problem('readiness', where, `readinessProbe must be an HTTP GET of /ready, not ${ready ?? 'missing'}`);
  },
  // The connector decides when a finite UPSTREAM_WAIT has failed (it exits), not the kubelet:
  // the startup probe's budget covers the wait and the last try's 30 s.
  startup({ c, env, where }) {
    const p = c.startupProbe;
    if (p?.httpGet?.path !== '/live')
      return problem('startup', where, `startupProbe must be an HTTP GET of /live, not ${p?.httpGet?.path ?? 'missing'}`);
    const wait = seconds(env.UPSTREAM_WAIT ?? undefined);
    if (Number.isNaN(wait)) return problem('startup', where, `UPSTREAM_WAIT "${env.UPSTREAM_WAIT}" is not a duration`);
    if (!Number.isFinite(wait) || wait === 0) return;
    const period = p.periodSeconds ?? 10;
    const threshold = p.failureThreshold ?? 3;
    const budget = (p.initialDelaySeconds ?? 0) + period * threshold;
    if (budget < wait + 30)
      problem('startup', where, `startupProbe allows ${budget} s (${threshold} x ${period} s), less than ` +
        `UPSTREAM_WAIT (${wait} s) plus the last try's 30 s (${wait + 30} s)`);
  },
  // No key in a manifest: keys come from files of Secrets that are made apart from the kit.
  keys({ c, where }) {
    for (const e of c.env ?? [])
      if (e.name === 'SUPPLIER_KEY' || e.name === 'UPSTREAM_API_KEY')
        problem('keys', where, `env ${e.name} is set${'value' in e ? ' to a value in the manifest' : ''}: ` +
          `the key comes from a file (${e.name}_FILE), and two sources of one key are fatal at start`);
    const args = (c.args ?? []).concat(c.command ?? []);
    if (args.some((a) => /^--?key(=|$)/.test(String(a))))
      problem('keys', where, 'the key is given on the command line (-key)');
  },
  // The key's file: in a Secret volume mounted as a folder, readable by the connector's group
  // and by nobody else.
  keyfile({ pod, c, env, uid, where }) {
    for (const variable of ['SUPPLIER_KEY_FILE', 'UPSTREAM_API_KEY_FILE']) {
      const file = env[variable];
      if (file === undefined && variable === 'UPSTREAM_API_KEY_FILE') continue;
      if (!file) {
        problem('keyfile', where, `${variable} is not set to a path`);
        continue;
      }
      const dir = path.posix.dirname(file);
      const mount = (c.volumeMounts ?? []).find((m) => m.mountPath.replace(/\/$/, '') === dir && !m.subPath);
      const volume = mount && (pod.spec.volumes ?? []).find((v) => v.name === mount.name);
      let mode;
      const base = path.posix.basename(file);
      if (volume?.secret) {
        const item = (volume.secret.items ?? []).find((i) => i.path === base);
        mode = item?.mode ?? volume.secret.defaultMode ?? 0o644;
      } else if (volume?.projected) {
        const item = volume.projected.sources?.flatMap((s) => s.secret?.items ?? []).find((i) => i.path === base);
        mode = item?.mode ?? volume.projected.defaultMode ?? 0o644;
        if (!volume.projected.sources?.some((s) => s.secret)) mode = undefined;
      }
      if (mode === undefined) {
        problem('keyfile', where, `${variable} (${file}) is not in a Secret volume mounted as a folder at ${dir}`);
        continue;
      }
      if (mode & 0o007)
        problem('keyfile', where, `the key file ${file} has mode ${modeText(mode)}: every user can read it`);
      const fsGroup = pod.spec.securityContext?.fsGroup;
      if (!(mode & 0o040) || fsGroup !== uid)
        problem('keyfile', where, `the connector (uid ${uid}) cannot read ${file}: mode ${modeText(mode)}, ` +
          `fsGroup ${fsGroup ?? 'unset'} (the file needs group read and fsGroup ${uid})`);
    }
  },
  // The user the image was made for (scripts/image.sh), as the container's user and group.
  uid({ pod, c, uid, where }) {
    for (const field of ['runAsUser', 'runAsGroup']) {
      const v = c.securityContext?.[field] ?? pod.spec.securityContext?.[field];
      if (v !== uid) problem('uid', where, `${field} is ${v ?? 'unset'}, not the image's ${uid} (scripts/image.sh)`);
    }
  },
  hardening({ pod, c, where }) {
    const sc = c.securityContext ?? {};
    const podSc = pod.spec.securityContext ?? {};
    if ((sc.runAsNonRoot ?? podSc.runAsNonRoot) !== true) problem('hardening', where, 'runAsNonRoot is not true');
    if (sc.readOnlyRootFilesystem !== true) problem('hardening', where, 'readOnlyRootFilesystem is not true');
    if (sc.allowPrivilegeEscalation !== false) problem('hardening', where, 'allowPrivilegeEscalation is not false');
    if (sc.privileged === true) problem('hardening', where, 'the container is privileged');
    if (!(sc.capabilities?.drop ?? []).includes('ALL')) problem('hardening', where, 'capabilities do not drop ALL');
    if ((sc.capabilities?.add ?? []).length) problem('hardening', where, `capabilities add ${sc.capabilities.add.join(', ')}`);
    const seccomp = (sc.seccompProfile ?? podSc.seccompProfile)?.type;
    if (seccomp !== 'RuntimeDefault' && seccomp !== 'Localhost')
      problem('hardening', where, `seccompProfile is ${seccomp ?? 'unset'}, not RuntimeDefault`);
  },
  // Every probe, and the port the metrics are scraped on, is METRICS_ADDR's port.
  port({ pod, c, env, docs, where }) {
    const port = metricsPort(env);
    if (port === undefined) return problem('port', where, `METRICS_ADDR "${env.METRICS_ADDR ?? ''}" has no port`);
    for (const probeName of ['startupProbe', 'livenessProbe', 'readinessProbe']) {
      const p = c[probeName]?.httpGet?.port;
      if (p === undefined) continue;
      const resolved = resolvePort(p, [c]);
      if (resolved !== port)
        problem('port', where, `${probeName} port ${p}${resolved !== undefined && resolved !== p ? ` (${resolved})` : ''} ` +
          `is not METRICS_ADDR's port ${port}`);
    }
    for (const monitor of docs.filter((o) => o.kind === 'PodMonitor' && selects(o.spec?.selector, pod.labels)))
      for (const ep of monitor.spec.podMetricsEndpoints ?? []) {
        const resolved = resolvePort(ep.port, [c]);
        if (resolved !== port)
          problem('port', where, `${objectName(monitor)} scrapes port ${ep.port}, not METRICS_ADDR's port ${port}`);
      }
  },
  // Only the monitoring namespace reaches the metrics port: the endpoint has no authentication.
  netpol({ pod, env, docs, where }) {
    const port = metricsPort(env);
    const policies = docs.filter((o) => o.kind === 'NetworkPolicy' && selects(o.spec?.podSelector, pod.labels) &&
      (o.spec.policyTypes ?? ['Ingress']).includes('Ingress'));
    if (!policies.length) return problem('netpol', where, 'no NetworkPolicy limits who reaches the metrics port');
    let scrapers = false;
    for (const policy of policies)
      for (const rule of policy.spec.ingress ?? []) {
        const ports = rule.ports ?? [];
        if (ports.length && !ports.some((p) => p.port === undefined || resolvePort(p.port, pod.spec.containers) === port))
          continue;
        const peers = rule.from ?? [];
        if (!peers.length) {
          problem('netpol', where, `${objectName(policy)} lets every source reach the metrics port ${port} (a rule without from)`);
          continue;
        }
        for (const peer of peers) {
          const ns = peer.namespaceSelector;
          const narrow = ns && (Object.keys(ns.matchLabels ?? {}).length || (ns.matchExpressions ?? []).length);
          if (!narrow)
            problem('netpol', where, `${objectName(policy)} lets ${peer.ipBlock ? `addresses ${peer.ipBlock.cidr}` : 'sources outside a chosen namespace'} ` +
              `reach the metrics port ${port}; only the monitoring namespace may`);
          else scrapers = true;
        }
      }
    if (!scrapers) problem('netpol', where, `no NetworkPolicy lets the monitoring namespace reach the metrics port ${port}`);
  },
  // A PodMonitor scrapes the pod's /metrics.
  scrape({ pod, docs, where }) {
    const monitors = docs.filter((o) => o.kind === 'PodMonitor' && selects(o.spec?.selector, pod.labels));
    if (!monitors.length) return problem('scrape', where, 'no PodMonitor selects this pod');
    for (const m of monitors)
      for (const ep of m.spec.podMetricsEndpoints ?? [])
        if ((ep.path ?? '/metrics') !== '/metrics')
          problem('scrape', where, `${objectName(m)} scrapes ${ep.path}, not /metrics`);
  },
};

function checkInvariants(uid, check, files) {
  const run = invariantChecks[check];
  if (!run) {
    console.error(`check-deploy: no check named ${check}`);
    process.exit(2);
  }
  for (const file of files) {
    const docs = readDocs(file);
    const overlay = overlayOf(file);
    if (check === 'keys') {
      for (const o of docs) {
        if (o.kind === 'Secret' && (Object.keys(o.data ?? {}).length || Object.keys(o.stringData ?? {}).length))
          problem('keys', `${overlay}: ${objectName(o)}`, 'a Secret with data: keys never go into the kit (make the Secret apart)');
        if (o.kind === 'ConfigMap')
          for (const k of Object.keys(o.data ?? {}))
            if (k === 'SUPPLIER_KEY' || k === 'UPSTREAM_API_KEY')
              problem('keys', `${overlay}: ${objectName(o)}`, `${k} in a ConfigMap: the key comes from a file (${k}_FILE)`);
      }
    }
    let connectors = 0;
    for (const pod of podsOf(docs))
      for (const c of pod.spec.containers ?? []) {
        if (!isConnector(c)) continue;
        connectors++;
        const where = `${overlay}: ${objectName(pod.owner)}: container ${c.name}`;
        run({ pod, c, env: environment(c, docs), docs, uid, where });
      }
    if (!connectors) problem(check, overlay, 'no connector container rendered');
  }
}

// The paths that the connectors' probes and the PodMonitors ask for, each once.
function probedPaths(files) {
  const paths = new Set();
  for (const file of files) {
    const docs = readDocs(file);
    for (const pod of podsOf(docs))
      for (const c of (pod.spec.containers ?? []).filter(isConnector))
        for (const probeName of ['startupProbe', 'livenessProbe', 'readinessProbe'])
          if (c[probeName]?.httpGet?.path) paths.add(c[probeName].httpGet.path);
    for (const m of docs.filter((o) => o.kind === 'PodMonitor'))
      for (const ep of m.spec?.podMetricsEndpoints ?? []) paths.add(ep.path ?? '/metrics');
  }
  return [...paths].sort();
}

// ---- PromQL ----------------------------------------------------------------------------------

// Grafana's variables, replaced by what Prometheus would see.
function fromGrafana(expr) {
  return expr
    .replace(/\$__(rate_interval|interval|range)\b/g, '5m')
    .replace(/\$\{__(rate_interval|interval|range)\}/g, '5m');
}

// Labels Prometheus or the Prometheus Operator give every series of a target.
const targetLabels = new Set(['job', 'instance', 'namespace', 'pod', 'container', 'endpoint', 'service', 'node']);

// The selectors and grouping labels of a query: [{name, matchers: [{label, op, value}]}], [labels].
function selectorsOf(expr) {
  const { parser } = require('@prometheus-io/lezer-promql');
  const tree = parser.parse(expr);
  const selectors = [];
  const grouping = [];
  let error;
  const text = (n) => expr.slice(n.from, n.to);
  const unquote = (s) => {
    try {
      return s.startsWith('`') ? s.slice(1, -1) : JSON.parse(s.startsWith("'") ? `"${s.slice(1, -1)}"` : s);
    } catch {
      return s.slice(1, -1);
    }
  };
  tree.iterate({
    enter(n) {
      if (n.type.isError && error === undefined) error = n.from;
      if (n.name === 'VectorSelector') {
        const id = n.node.getChild('Identifier');
        const sel = { name: id ? text(id) : undefined, matchers: [] };
        const list = n.node.getChild('LabelMatchers');
        for (const m of list ? list.getChildren('UnquotedLabelMatcher') : []) {
          const value = m.getChild('StringLiteral');
          sel.matchers.push({
            label: text(m.getChild('LabelName')),
            op: text(m.getChild('MatchOp')),
            value: value ? unquote(text(value)) : '',
          });
        }
        selectors.push(sel);
      }
      if (n.name === 'GroupingLabels')
        for (const l of n.node.getChildren('LabelName')) grouping.push(text(l));
    },
  });
  return { selectors, grouping, error };
}

// Metric families of a /metrics page: name -> Map(label -> Set(values)).
function readExposition(file) {
  const series = new Map();
  const family = (name) => {
    if (!series.has(name)) series.set(name, new Map());
    return series.get(name);
  };
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    let m;
    if ((m = /^# TYPE (\S+) (\S+)/.exec(line))) {
      family(m[1]);
      if (m[2] === 'histogram' || m[2] === 'summary')
        for (const suffix of m[2] === 'histogram' ? ['_bucket', '_sum', '_count'] : ['_sum', '_count']) family(m[1] + suffix);
    } else if ((m = /^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? /.exec(line))) {
      const labels = family(m[1]);
      for (const [, k, v] of (m[2] ?? '').matchAll(/([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"/g)) {
        if (!labels.has(k)) labels.set(k, new Set());
        labels.get(k).add(v);
      }
    }
  }
  return series;
}

// The queries of a Grafana dashboard: [{where, expr}] (targets, and variables' queries).
function dashboardQueries(dashboard) {
  const queries = [];
  const walk = (node, where) => {
    if (Array.isArray(node)) return node.forEach((v) => walk(v, where));
    if (node === null || typeof node !== 'object') return;
    const here = node.title ? `${where}${where ? ' > ' : ''}${node.title}` : where;
    for (const t of Array.isArray(node.targets) ? node.targets : [])
      if (typeof t.expr === 'string') queries.push({ where: `panel "${here}" ${t.refId ?? ''}`.trim(), expr: t.expr });
    for (const [k, v] of Object.entries(node)) if (k !== 'targets') walk(v, here);
  };
  walk(dashboard.panels ?? [], '');
  for (const v of dashboard.templating?.list ?? []) {
    if (v.type !== 'query') continue;
    const q = typeof v.query === 'string' ? v.query : v.query?.query;
    const m = /^\s*label_values\(\s*(.+?)\s*,\s*[a-zA-Z_][a-zA-Z0-9_]*\s*\)\s*$/.exec(q ?? '');
    const r = /^\s*query_result\(\s*(.+)\s*\)\s*$/.exec(q ?? '');
    if (m || r) queries.push({ where: `variable ${v.name}`, expr: (m ?? r)[1] });
    else problem('dashboard', `variable ${v.name}`, `query "${q}" is neither label_values(...) nor query_result(...)`);
  }
  return queries;
}

function checkNames(expositionFile, rulesFile, dashboardFile) {
  const series = readExposition(expositionFile);
  if (!series.size) return problem('names', expositionFile, 'the /metrics page holds no metric');
  const labelsOfAll = new Set([...series.values()].flatMap((m) => [...m.keys()]));
  const queries = [];
  for (const group of YAML.parse(fs.readFileSync(rulesFile, 'utf8')).groups ?? [])
    for (const rule of group.rules ?? [])
      queries.push({ where: `${path.basename(rulesFile)}: ${rule.alert ?? rule.record}`, expr: String(rule.expr) });
  const dashboard = JSON.parse(fs.readFileSync(dashboardFile, 'utf8'));
  for (const q of dashboardQueries(dashboard)) queries.push({ ...q, where: `${path.basename(dashboardFile)}: ${q.where}` });

  for (const { where, expr } of queries) {
    const { selectors, grouping, error } = selectorsOf(fromGrafana(expr));
    if (error !== undefined) problem('names', where, `the query does not parse near "${fromGrafana(expr).slice(error, error + 20)}"`);
    for (const sel of selectors) {
      if (sel.name === undefined) {
        problem('names', where, 'a selector without a metric name');
        continue;
      }
      const labels = series.get(sel.name);
      if (!labels) {
        problem('names', where, `${sel.name} is not a metric the connector exposes`);
        continue;
      }
      for (const { label, op, value } of sel.matchers) {
        if (targetLabels.has(label)) continue;
        if (!labels.has(label)) {
          problem('names', where, `${sel.name} has no label ${label}`);
          continue;
        }
        if (label === 'model') continue;  // the model server's ids, whatever they are
        const values = labels.get(label);
        const wanted = op === '=' || op === '!='
          ? [value]
          : /^[A-Za-z0-9_.]+(\|[A-Za-z0-9_.]+)*$/.test(value) ? value.split('|') : [];
        for (const v of wanted)
          if (!values.has(v))
            problem('names', where, `${sel.name}{${label}${op}"${value}"}: ${label} is never "${v}" ` +
              `(it is one of ${[...values].sort().join(', ')})`);
      }
    }
    for (const label of grouping)
      if (!targetLabels.has(label) && !labelsOfAll.has(label))
        problem('names', where, `no metric of the connector has the label ${label} that the query groups by`);
  }
}

// ---- dashboard -------------------------------------------------------------------------------

function checkDashboard(dashboardFile, out) {
  let dashboard;
  try {
    dashboard = JSON.parse(fs.readFileSync(dashboardFile, 'utf8'));
  } catch (e) {
    return problem('dashboard', dashboardFile, `not JSON: ${e.message}`);
  }
  const where = path.basename(dashboardFile);
  for (const field of ['title', 'uid', 'schemaVersion', 'panels'])
    if (dashboard[field] === undefined) problem('dashboard', where, `no ${field}`);
  const source = (dashboard.templating?.list ?? []).find((v) => v.type === 'datasource' && v.query === 'prometheus');
  if (!source) problem('dashboard', where, 'no datasource variable of type prometheus');
  const ids = new Set();
  const panels = [];
  const collect = (list) => {
    for (const p of list ?? []) {
      panels.push(p);
      collect(p.panels);
    }
  };
  collect(dashboard.panels);
  for (const p of panels) {
    const at = `${where}: panel "${p.title ?? p.id}"`;
    if (ids.has(p.id)) problem('dashboard', at, `id ${p.id} is used twice`);
    ids.add(p.id);
    if (!p.gridPos) problem('dashboard', at, 'no gridPos');
    if (p.type === 'row') continue;
    if (!(p.targets ?? []).length) problem('dashboard', at, 'no query');
    const refs = new Set();
    for (const t of p.targets ?? []) {
      if (refs.has(t.refId)) problem('dashboard', at, `refId ${t.refId} is used twice`);
      refs.add(t.refId);
      const uid = (t.datasource ?? p.datasource)?.uid;
      if (source && uid !== `\${${source.name}}`)
        problem('dashboard', at, `query ${t.refId} does not use the datasource variable \${${source.name}}`);
      if (typeof t.expr !== 'string' || !t.expr.trim()) problem('dashboard', at, `query ${t.refId} has no expr`);
    }
  }
  // The queries as recording rules, for promtool check rules to parse with Prometheus' parser.
  const rules = dashboardQueries(dashboard).map((q, i) => ({ record: `dashboard:query_${i}`, expr: fromGrafana(q.expr) }));
  fs.writeFileSync(out, YAML.stringify({ groups: [{ name: 'dashboard', rules }] }));
}

// ---- main ------------------------------------------------------------------------------------

const [command, ...args] = process.argv.slice(2);
switch (command) {
  case 'schema':
    checkSchema(args);
    break;
  case 'invariants':
    checkInvariants(Number(args[0]), args[1], args.slice(2));
    break;
  case 'names':
    checkNames(args[0], args[1], args[2]);
    break;
  case 'dashboard':
    checkDashboard(args[0], args[1]);
    break;
  case 'paths':
    for (const p of probedPaths(args)) console.log(p);
    break;
  default:
    console.error('usage: node check.mjs schema|invariants|names|dashboard ...');
    process.exit(2);
}
process.exit(problems ? 1 : 0);
