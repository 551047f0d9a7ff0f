# Sourced by the scripts from the checkout's root: the Node that scripts/install-deps.sh installed
# into .node/ (when the system's is older than the front end's tools need) comes first on PATH.
if [ -x .node/node_modules/.bin/node ]; then
  case ":$PATH:" in
    *":$PWD/.node/node_modules/.bin:"*) ;;
    *) export PATH="$PWD/.node/node_modules/.bin:$PATH" ;;
  esac
fi
